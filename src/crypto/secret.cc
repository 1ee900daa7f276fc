#include "crypto/secret.h"

#include <openssl/crypto.h>

#include <utility>

namespace veloran::crypto {

namespace {
// A moved-from or shrunk string may keep old bytes in its storage (short strings live
// inside the object itself), so the whole capacity is zeroed, not just the size.
void wipe_storage(std::string& bytes) {
  bytes.resize(bytes.capacity());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}
}  // namespace

Secret Secret::adopt(std::string&& bytes) {
  Secret secret;
  secret.bytes_ = std::move(bytes);
  wipe_storage(bytes);
  return secret;
}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

void Secret::wipe() { wipe_storage(bytes_); }

}  // namespace veloran::crypto
