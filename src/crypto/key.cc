/*
 * Builds, checks and uses two OpenSSL keys as one composite key, with public keys and signatures
 * formed by joining the halves in index order. Generation exports fresh private DERs and feeds
 * them back through from_der, so generated and imported keys pass the same checks. Signing and
 * exporting hold the key's lock for the whole operation, while verification decodes the public
 * halves anew on each call and shares no key state. Failures travel back as short words in a
 * Status or Result, but a bad index aborts the process.
 */
#include "crypto/key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "crypto/address.h"
#include "crypto/base64.h"
#include "lib/hex.h"

namespace veloran::crypto {

namespace {

// Position is the key index: generation picks the algorithm by it and decode checks the imported
// key against it, so the order here must match the order of the halves in the composite layouts.
constexpr const char* algorithm_names[2] = {"ML-DSA-87", "SLH-DSA-SHA2-256f"};

// Reported when OpenSSL hands back no object; check_failed is for a call on an existing object
// that does not return 1.
constexpr const char* openssl_failed = "OpenSSL EVP allocation or decoding failed";
constexpr const char* check_failed = "OpenSSL EVP check failed";

struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextFree>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// An index other than 0 or 1 is a bug in the caller, never input from outside.
void require_index(int index) {
  if (index == 0 || index == 1) return;
  std::fprintf(stderr, "crypto: key index %d out of range\n", index);
  std::abort();
}

// Empties this thread's OpenSSL error queue first, so entries left by earlier calls do not mix
// with those of the coming operation. The version tested is that of the libcrypto loaded at run
// time, not of the headers.
Status version_gate() {
  ERR_clear_error();
  return openssl_version_gate(OpenSSL_version_num());
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Where the outer DER SEQUENCE ends, when its header can be read; nothing otherwise
// (OpenSSL then judges the input).
std::optional<std::size_t> outer_der_end(std::string_view der) {
  const unsigned char* d = bytes_of(der);
  if (der.size() < 2 || d[0] != 0x30) return std::nullopt;
  // Short form: the byte is the length itself. An SLH-DSA public key starting 30 50 ends at 2 + 80
  // = 82.
  if (d[1] < 0x80) return 2 + std::size_t{d[1]};
  const std::size_t count = d[1] & 0x7f;
  // A count of 0 is the indefinite form, which DER does not allow. The size test keeps the loop
  // below inside the input.
  if (count == 0 || count > 4 || der.size() < 2 + count) return std::nullopt;
  std::size_t length = 0;
  // Big-endian length bytes: 30 82 0a 32 gives count 2 and length 0x0a32 = 2610, so the end is 2 +
  // 2 + 2610 = 2614, the ML-DSA public size.
  for (std::size_t i = 0; i < count; ++i) length = (length << 8) | d[2 + i];
  return 2 + count + length;
}

Result<Secret> encode_private(EVP_PKEY* key) {
  // With a null output, i2d only reports the size needed; errors come back below 1 and are caught
  // by the next test.
  const int size = i2d_PrivateKey(key, nullptr);
  if (size < 1 || static_cast<std::size_t>(size) > max_der_size) return fail("DER length");
  Secret der(static_cast<std::size_t>(size));
  // i2d moves the pointer it is given past the written bytes, so it gets a copy and the Secret
  // keeps its own start.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PrivateKey(key, &out) != size) return fail("DER export");
  return der;
}

// Appends the key's SubjectPublicKeyInfo to `public_key`.
Status append_public(EVP_PKEY* key, std::string& public_key) {
  const int size = i2d_PUBKEY(key, nullptr);
  if (size < 1 || static_cast<std::size_t>(size) > max_der_size) return fail("DER length");
  // Index 0 is appended before index 1, so the second key must be written after the bytes already
  // present.
  const std::size_t start = public_key.size();
  public_key.resize(start + static_cast<std::size_t>(size));
  auto* out = reinterpret_cast<unsigned char*>(public_key.data() + start);
  if (i2d_PUBKEY(key, &out) != size) return fail("DER export");
  return {};
}

// Whether the ML-DSA key kept the 32-byte seed it was made from; only a key read from
// the seed-and-key layout (the one generation writes) has it.
bool has_seed(EVP_PKEY* key) {
  std::size_t size = 0;
  // The null buffer asks for the seed's size only; the seed itself is not copied out.
  return EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ML_DSA_SEED, nullptr, 0, &size) == 1 && size == 32;
}

Result<Secret> generate_private(int index) {
  KeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm_names[index], nullptr));
  if (!ctx) return fail(openssl_failed);
  EVP_PKEY* generated = nullptr;
  const bool ok = EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_generate(ctx.get(), &generated) == 1;
  // Ownership is taken before the result is tested, so a handle is released on the failing paths
  // too.
  const Owned key(generated);
  if (!ok) return fail(check_failed);
  if (key.get() == nullptr) return fail(openssl_failed);
  return encode_private(key.get());
}

// One-shot signing of the whole message into exactly `room` bytes at `out`.
Status sign_half(EVP_PKEY* key, std::string_view message, char* out, std::size_t room) {
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx) return fail(openssl_failed);
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1) return fail(check_failed);
  // Goes in as the room available and comes back as the length written. A shorter result is
  // refused below, since the composite is split at fixed offsets.
  std::size_t produced = room;
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out), &produced, bytes_of(message), message.size()) != 1) {
    return fail(check_failed);
  }
  if (produced != room) return fail("signature length");
  return {};
}

Status verify_half(std::string_view public_der, int index, std::string_view message, std::string_view signature) {
  VL_ASSIGN(const Owned key, decode(public_der, index, false));
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx) return fail(openssl_failed);
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1) {
    return fail(check_failed);
  }
  // Anything but 1 counts as a bad signature, including the negative values OpenSSL uses for other
  // errors.
  if (EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) != 1) {
    return fail("signature");
  }
  return {};
}

}  // namespace

Status openssl_version_gate(unsigned long version) {
  // The major version sits in the top hex digit and the minor in the next two: 3.4.9 reports
  // 0x30400090 and fails, 3.5.0 reports 0x30500000 and passes.
  if (version < 0x30500000UL || version > 0x3FFFFFFFUL) return fail("OpenSSL 3.5+ required");
  return {};
}

Owned& Owned::operator=(Owned&& other) noexcept {
  if (this != &other) {
    // Without the self-assignment test this would free the handle about to be kept. Freeing null,
    // as after a move, does nothing.
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

Owned::~Owned() { EVP_PKEY_free(key_); }

Result<Owned> decode(std::string_view der, int index, bool is_private) {
  require_index(index);
  // The upper bound also guarantees that the size fits the long that d2i takes.
  if (der.empty() || der.size() > max_der_size) return fail("DER length");
  // Whether OpenSSL's decoders stop after the first DER value or refuse what follows it
  // differs between decoders, so bytes after the outer value are found here first.
  if (const auto end = outer_der_end(der); end && *end < der.size()) return fail("trailing DER");
  const unsigned char* cursor = bytes_of(der);
  const long size = static_cast<long>(der.size());
  Owned key(is_private ? d2i_AutoPrivateKey(nullptr, &cursor, size) : d2i_PUBKEY(nullptr, &cursor, size));
  if (key.get() == nullptr) return fail(openssl_failed);
  // d2i leaves the cursor after what it consumed, which covers inputs whose outer header could not
  // be read above.
  if (cursor != bytes_of(der) + der.size()) return fail("trailing DER");
  // A well-formed key of the other algorithm stops here, so swapped halves cannot be imported.
  if (EVP_PKEY_is_a(key.get(), algorithm_names[index]) != 1) return fail(check_failed);
  const KeyContext ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) return fail(openssl_failed);
  const int checked = is_private ? EVP_PKEY_pairwise_check(ctx.get()) : EVP_PKEY_public_check(ctx.get());
  if (checked != 1) return fail(check_failed);
  return key;
}

Key::Key(std::string public_key, std::string address, Owned ml_dsa, Owned slh_dsa)
    : public_(std::move(public_key)), address_(std::move(address)), halves_{std::move(ml_dsa), std::move(slh_dsa)} {}

Result<SharedKey> Key::generate() {
  VL_TRY(version_gate());
  Secret ders[2];
  for (int index = 0; index < 2; ++index) {
    VL_ASSIGN(ders[index], generate_private(index));
  }
  // The exported DERs are imported again rather than the generated handles kept; the Secrets wipe
  // them on return.
  return from_der(ders[0].view(), ders[1].view());
}

Result<SharedKey> Key::from_der(std::string_view der0, std::string_view der1) {
  VL_TRY(version_gate());
  const std::string_view ders[2] = {der0, der1};
  Owned halves[2];
  std::string public_key;
  public_key.reserve(public_key_size);
  for (int index = 0; index < 2; ++index) {
    VL_ASSIGN(halves[index], decode(ders[index], index, true));
    VL_ASSIGN(const Secret canonical, encode_private(halves[index].get()));
    // Re-encoding and comparing byte for byte leaves one accepted DER per key, even where OpenSSL
    // would read several encodings.
    if (canonical.view() != ders[index]) return fail("noncanonical key");
    // A key given as its expanded form alone re-encodes to that same form, so the
    // comparison cannot tell it from the layout generation writes.
    if (index == 0 && !has_seed(halves[0].get())) return fail("noncanonical key");
    VL_TRY(append_public(halves[index].get(), public_key));
  }
  // Also confirms the composite: address refuses a public key that is not 2614 + 82 = 2696 bytes
  // with the fixed headers.
  VL_ASSIGN(std::string key_address, crypto::address(public_key));
  // The constructor is private, so std::make_shared could not call it.
  return SharedKey(new Key(std::move(public_key), std::move(key_address), std::move(halves[0]), std::move(halves[1])));
}

Result<Secret> Key::export_der(int index) const {
  const auto guard = lock_.lock();
  if (!guard) return fail("signer lock");
  require_index(index);
  return encode_private(halves_[index].get());
}

Result<std::string> Key::sign(std::string_view message) const {
  std::string signature(signature_size, '\0');
  // Held across both halves. If the second one fails, the buffer with the finished first half is
  // dropped and no partial signature gets out.
  const auto guard = lock_.lock();
  if (!guard) return fail("signer lock");
  VL_TRY(sign_half(halves_[0].get(), message, signature.data(), ml_dsa_signature_size));
  VL_TRY(sign_half(halves_[1].get(), message, signature.data() + ml_dsa_signature_size, slh_dsa_signature_size));
  return signature;
}

Result<std::string> Key::sign64(std::string_view message) const {
  VL_ASSIGN(const std::string signature, sign(message));
  return b64(signature);
}

Status verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  VL_TRY(version_gate());
  // The shape check of an address, without computing the address.
  VL_TRY(check_key_shape(public_key));
  // With both sizes settled, the fixed-offset splits below are in range: 2614 and 82 bytes of key,
  // 4627 and 49856 of signature.
  if (signature.size() != signature_size) return fail("signature length");
  // A failure here returns at once, so the SLH-DSA half is checked only after the ML-DSA half has
  // passed.
  VL_TRY(verify_half(public_key.substr(0, ml_dsa_public_size), 0, message, signature.substr(0, ml_dsa_signature_size)));
  return verify_half(public_key.substr(ml_dsa_public_size), 1, message, signature.substr(ml_dsa_signature_size));
}

Status check_signature(std::string_view public_key_text, std::string_view signature_text, std::string_view message) {
  // Both texts are decoded before any OpenSSL work, and an error in the key text wins over one in
  // the signature text.
  VL_ASSIGN(const std::string public_key, un64(public_key_text, public_key_size));
  VL_ASSIGN(const std::string signature, un64(signature_text, signature_size));
  return verify(public_key, message, signature);
}

Result<std::vector<SharedKey>> keys_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<SharedKey> keys;
  keys.reserve(pairs.size());
  for (const auto& [hex0, hex1] : pairs) {
    VL_ASSIGN(std::string bytes0, from_hex(hex0));
    // Adopted before the second text is decoded, so a failure there still wipes the first DER. In
    // each pair the ML-DSA key comes first.
    const Secret der0 = Secret::adopt(std::move(bytes0));
    VL_ASSIGN(std::string bytes1, from_hex(hex1));
    const Secret der1 = Secret::adopt(std::move(bytes1));
    VL_ASSIGN(SharedKey key, Key::from_der(der0.view(), der1.view()));
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace veloran::crypto
