/*
 * Computes SHA-2 and SHA-3 digests through libcrypto's EVP interface. The one-shot functions pass
 * their parts to one template, which owns a context for a single call, while Sha3Stream keeps its
 * context from constructor through update to finish_hex. A libcrypto failure aborts, so callers
 * have no error to check.
 */
#include "lib/hash.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lib/hex.h"

namespace veloran {

namespace {

[[noreturn]] void broken(const char* what) {
  // Hashing cannot fail on valid input; a failure here means libcrypto itself is broken.
  std::fprintf(stderr, "%s failed in libcrypto\n", what);
  std::abort();
}

// Fetched once per algorithm: an implicit fetch on every call costs more than hashing a
// short message.
const EVP_MD* fetch(const char* name) {
  EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
  if (fetched == nullptr) broken(name);
  return fetched;
}

// N must match the digest size of `md`: EVP_DigestFinal_ex writes that many bytes into `out`
// before the length is compared.
template <std::size_t N>
std::array<unsigned char, N> hash(const char* name, const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, N> out{};
  unsigned int length = 0;
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
  // After a failed step `ok` stays false and later calls are skipped, so one check at the end
  // covers them all.
  for (std::string_view part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
  if (!ok) broken(name);
  return out;
}

const EVP_MD* sha3_512_md() {
  // Initialised once even when threads race here; the fetched object is kept until the process
  // ends.
  static const EVP_MD* md = fetch("SHA3-512");
  return md;
}

}  // namespace

// Part boundaries leave no trace: {"ab", "c"} and {"a", "bc"} give the same digest.
Sha3Digest sha3_512(std::initializer_list<std::string_view> parts) {
  return hash<64>("SHA3-512", sha3_512_md(), parts);
}

Sha3Stream::Sha3Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex2(context_, sha3_512_md(), nullptr) != 1) broken("SHA3-512");
}

Sha3Stream::~Sha3Stream() { EVP_MD_CTX_free(context_); }

void Sha3Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) broken("SHA3-512");
}

std::string Sha3Stream::finish_hex() {
  Sha3Digest out{};
  unsigned int length = 0;
  // Finalises the context but leaves freeing it to the destructor.
  if (EVP_DigestFinal_ex(context_, out.data(), &length) != 1 || length != out.size()) broken("SHA3-512");
  return to_hex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

std::string sha3_512_hex(std::initializer_list<std::string_view> parts) {
  const Sha3Digest d = sha3_512(parts);
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Digest256 sha3_256(std::initializer_list<std::string_view> parts) {
  static const EVP_MD* md = fetch("SHA3-256");
  return hash<32>("SHA3-256", md, parts);
}

Digest256 sha256(std::initializer_list<std::string_view> parts) {
  static const EVP_MD* md = fetch("SHA2-256");
  return hash<32>("SHA-256", md, parts);
}

}  // namespace veloran
