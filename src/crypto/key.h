// Composite node keys (ML-DSA-87 and SLH-DSA-SHA2-256f) and signature checks.
// A signature is valid only when both halves verify.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/secret.h"
#include "lib/error.h"
#include "lib/poison.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace veloran::crypto {

inline constexpr std::size_t ml_dsa_public_size = 2614;   // SubjectPublicKeyInfo
inline constexpr std::size_t slh_dsa_public_size = 82;    // SubjectPublicKeyInfo
inline constexpr std::size_t public_key_size = ml_dsa_public_size + slh_dsa_public_size;  // 2696
inline constexpr std::size_t ml_dsa_signature_size = 4627;
inline constexpr std::size_t slh_dsa_signature_size = 49856;
inline constexpr std::size_t signature_size = ml_dsa_signature_size + slh_dsa_signature_size;  // 54483
inline constexpr std::size_t public_key_text_size = 3596;  // base64
inline constexpr std::size_t signature_text_size = 72644;  // base64
inline constexpr std::size_t max_der_size = 16384;

// Succeeds for runtime libcrypto versions 3.5.0 up to, not including, 4.0 (the number
// OpenSSL_version_num reports); otherwise "OpenSSL 3.5+ required".
Status openssl_version_gate(unsigned long version);

// One OpenSSL key handle, released exactly once when dropped.
class Owned {
 public:
  explicit Owned(EVP_PKEY* key = nullptr) : key_(key) {}
  Owned(Owned&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned();
  EVP_PKEY* get() const { return key_; }

 private:
  EVP_PKEY* key_;
};

// Imports one key (index 0: ML-DSA-87, 1: SLH-DSA-SHA2-256f) from private PKCS#8 or
// public SubjectPublicKeyInfo DER and runs OpenSSL's pairwise or public-key check on it.
// "DER length" unless 1 to 16384 bytes, "trailing DER" for bytes after the DER value,
// "OpenSSL EVP check failed" for another algorithm or a failed check. Any other index is
// a programming error and stops the program.
Result<Owned> decode(std::string_view der, int index, bool is_private);

class Key;
// Keys are never copied; their owners and threads share them by reference.
using SharedKey = std::shared_ptr<const Key>;

class Key {
 public:
  // Two fresh private keys.
  static Result<SharedKey> generate();
  // Imports two private keys (decode's errors); each DER must be exactly OpenSSL's own
  // encoding of its key, the ML-DSA one in the seed-and-key layout that generate
  // writes, else "noncanonical key". The DERs are only read.
  static Result<SharedKey> from_der(std::string_view der0, std::string_view der1);

  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // The 2696-byte composite public key and its address.
  const std::string& public_key() const { return public_; }
  const std::string& address() const { return address_; }

  // DER of private key `index` (0 or 1), in a buffer wiped when released. "signer lock"
  // once a holder of the lock failed.
  Result<Secret> export_der(int index) const;
  // The 54483-byte composite signature over the complete signing message; randomised,
  // so two signatures of one message differ. Safe from several threads (they take
  // turns); "signer lock" as export_der.
  Result<std::string> sign(std::string_view message) const;
  // sign, then standard padded base64 (72644 characters).
  Result<std::string> sign64(std::string_view message) const;

 private:
  friend struct KeyTestAccess;
  Key(std::string public_key, std::string address, Owned ml_dsa, Owned slh_dsa);

  std::string public_;
  std::string address_;
  mutable PoisonMutex lock_;  // guards both handles for one whole sign or export
  Owned halves_[2];
};

// Success when both halves verify over the message; "SPKI" for a malformed public key
// (checked first), "signature length", "signature", or an OpenSSL failure word.
Status verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Base64 texts of exactly 2696 and 54483 bytes ("encoding" otherwise), then verify.
Status check_signature(std::string_view public_key_text, std::string_view signature_text,
                       std::string_view message);

// Keys from the key store's pairs of hexadecimal private-key DERs; the first failure ends
// the load. Decoded DER buffers are wiped on every path.
Result<std::vector<SharedKey>> keys_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace veloran::crypto
