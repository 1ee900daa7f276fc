#include "lib/hash.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstdio>
#include <memory>

#include "lib/hex.h"

namespace veloran {

namespace {
// Fetched once: an implicit fetch on every call costs more than hashing a short message.
const EVP_MD* sha3_512_md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
    if (fetched == nullptr) {
      std::fputs("SHA3-512 unavailable in libcrypto\n", stderr);
      std::abort();
    }
    return fetched;
  }();
  return md;
}

// Hashing cannot fail on valid input; a failure means libcrypto itself is broken.
[[noreturn]] void broken() {
  std::fputs("SHA3-512 failed in libcrypto\n", stderr);
  std::abort();
}
}  // namespace

Sha3Digest sha3_512(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Sha3Digest out{};
  unsigned int length = 0;
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), sha3_512_md(), nullptr) == 1;
  for (std::string_view part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
  if (!ok) broken();
  return out;
}

Sha3Stream::Sha3Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex2(context_, sha3_512_md(), nullptr) != 1) broken();
}

Sha3Stream::~Sha3Stream() { EVP_MD_CTX_free(context_); }

void Sha3Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) broken();
}

std::string Sha3Stream::finish_hex() {
  Sha3Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, out.data(), &length) != 1 || length != out.size()) broken();
  return to_hex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

std::string sha3_512_hex(std::initializer_list<std::string_view> parts) {
  const Sha3Digest d = sha3_512(parts);
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace veloran
