/*
 * Seals and opens small blobs with AES-256-GCM under the user's master key. protect picks the
 * direction: seal lays out header, nonce, ciphertext and tag in one buffer, and open takes the
 * same layout apart. Both share start, which sets up the cipher and authenticates the header, and
 * update, which runs the data through. The offsets in seal and open must stay in step, or existing
 * blobs no longer open.
 */
#include "profile/protect.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/random.h"
#include "platform/user_key.h"

namespace veloran::profile {

namespace {

constexpr std::string_view header = "VLK1";
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
// 4 + 12 + 16 = 32 bytes on top of the content: 100 bytes seal to 132, with the ciphertext at
// offset 16 and the tag at 116.
constexpr std::size_t overhead = header.size() + nonce_size + tag_size;
// EVP takes int lengths: longer inputs go through in pieces.
constexpr std::size_t piece = std::size_t{1} << 30;

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One error for a bad header, a cipher failure and a tag mismatch, so a caller cannot tell these
// apart.
Error dpapi() { return fail("DPAPI"); }

// Runs the cipher over `in` into `out` (same length).
bool update(EVP_CIPHER_CTX* context, bool encrypt, std::string_view in, char* out) {
  // An input of 4294967295 bytes takes four rounds, the last one byte short of 2^30. An empty
  // input takes none and succeeds.
  for (std::size_t done = 0; done < in.size(); done += piece) {
    const int length = static_cast<int>(std::min(piece, in.size() - done));
    int written = 0;
    auto* target = reinterpret_cast<unsigned char*>(out + done);
    const auto* source = reinterpret_cast<const unsigned char*>(in.data() + done);
    const int ok = encrypt ? EVP_EncryptUpdate(context, target, &written, source, length)
                           : EVP_DecryptUpdate(context, target, &written, source, length);
    if (ok != 1 || written != length) return false;
  }
  return true;
}

// Starts AES-256-GCM with the key and nonce and feeds the header as associated data.
Context start(bool encrypt, const crypto::Secret& key, const char* nonce) {
  // A null context is the only sign of failure, so callers must test it before use.
  Context context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (context == nullptr) return context;
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.view().data());
  const auto* nonce_bytes = reinterpret_cast<const unsigned char*>(nonce);
  int ignored = 0;
  const bool ok =
      (encrypt ? EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key_bytes, nonce_bytes)
               : EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key_bytes, nonce_bytes)) == 1 &&
      (encrypt ? EVP_EncryptUpdate(context.get(), nullptr, &ignored,
                                   reinterpret_cast<const unsigned char*>(header.data()), header.size())
               : EVP_DecryptUpdate(context.get(), nullptr, &ignored,
                                   reinterpret_cast<const unsigned char*>(header.data()), header.size())) == 1;
  if (!ok) context.reset();
  return context;
}

// Only seal passes `create` as true: a newly made key could not open a blob sealed under an
// earlier one.
Result<crypto::Secret> master_key(bool create) {
  Result<std::string> key = platform::user_key(create);
  if (!key.ok()) return std::move(key).error().context("DPAPI");
  return crypto::Secret::adopt(std::move(key).value());
}

Result<crypto::Secret> seal(std::string_view bytes) {
  VL_ASSIGN(const crypto::Secret key, master_key(true));
  crypto::Secret blob(overhead + bytes.size());
  char* out = blob.data();
  std::memcpy(out, header.data(), header.size());
  char* nonce = out + header.size();
  // Drawn anew for each blob because the master key is reused: repeating a nonce under one key
  // breaks GCM's secrecy and its authentication.
  VL_TRY(platform::fill_random(nonce, nonce_size));
  const Context context = start(true, key, nonce);
  char* body = nonce + nonce_size;
  unsigned char rest[tag_size];  // GCM writes nothing at the end; the buffer is for form
  int ignored = 0;
  if (context == nullptr || !update(context.get(), true, bytes, body) ||
      EVP_EncryptFinal_ex(context.get(), rest, &ignored) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tag_size, body + bytes.size()) != 1) {
    return dpapi();
  }
  return blob;
}

Result<crypto::Secret> open(std::string_view blob) {
  // The length test also keeps the subtraction below from wrapping. A blob of exactly 32 bytes
  // passes and holds empty content.
  if (blob.size() < overhead || blob.substr(0, header.size()) != header) return dpapi();
  VL_ASSIGN(const crypto::Secret key, master_key(false));
  const char* nonce = blob.data() + header.size();
  const std::string_view body = blob.substr(header.size() + nonce_size, blob.size() - overhead);
  // The tag is only read, but OpenSSL's interface takes a writable pointer.
  char tag[tag_size];
  std::memcpy(tag, blob.data() + blob.size() - tag_size, tag_size);
  crypto::Secret clear(body.size());
  const Context context = start(false, key, nonce);
  unsigned char rest[tag_size];
  int ignored = 0;
  if (context == nullptr || !update(context.get(), false, body, clear.data()) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) != 1 ||
      EVP_DecryptFinal_ex(context.get(), rest, &ignored) != 1) {
    return dpapi();  // `clear` is wiped on the way out: nothing unauthenticated leaves
  }
  return clear;
}

}  // namespace

Result<crypto::Secret> protect(std::string_view bytes, bool unprotect) {
  if (bytes.size() > max_protected_input) return fail("integer conversion");
  return unprotect ? open(bytes) : seal(bytes);
}

}  // namespace veloran::profile
