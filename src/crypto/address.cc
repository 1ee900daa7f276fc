/*
 * Derives identifiers from keys and payments and checks the MAC of a link. A public key here is
 * two encoded keys in a row, ML-DSA-87 and then SLH-DSA, and an address is a hash over both, taken
 * only after their headers match. Key and payment texts are decoded first, so identifiers depend
 * on the bytes and not on their spelling.
 */
#include "crypto/address.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "crypto/secret.h"
#include "lib/hash.h"
#include "lib/hex.h"
#include "lib/message.h"

namespace veloran::crypto {

namespace {

// SubjectPublicKeyInfo headers: SEQUENCE { AlgorithmIdentifier { OID }, BIT STRING } for
// OIDs 2.16.840.1.101.3.4.3.19 (ML-DSA-87) and .25 (SLH-DSA-SHA2-256f).
constexpr unsigned char ml_dsa_header[] = {0x30, 0x82, 0x0a, 0x32, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                                           0x01, 0x65, 0x03, 0x04, 0x03, 0x13, 0x03, 0x82, 0x0a, 0x21, 0x00};
constexpr unsigned char slh_dsa_header[] = {0x30, 0x50, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                                            0x01, 0x65, 0x03, 0x04, 0x03, 0x19, 0x03, 0x41, 0x00};

// The length is given because the literal contains a zero byte, at which a string_view made from a
// plain literal would end. The 15 covers 13 characters, the zero and the final letter.
constexpr std::string_view address_prefix("ZT/address/v3\0f", 15);

constexpr std::size_t link_key_size = 24;
// Both link sizes are in bytes and their texts in hex, two digits per byte: 48 digits for the key
// and 128 for the MAC.
constexpr std::size_t link_key_text_size = 2 * link_key_size;
constexpr std::size_t link_mac_size = 64;
constexpr std::size_t link_mac_text_size = 2 * link_mac_size;

}  // namespace

// Compares the size and the two headers, not the key material itself. The size test must come
// first, as it keeps both comparisons inside the buffer.
Status check_key_shape(std::string_view public_key) {
  if (public_key.size() != public_key_size ||
      std::memcmp(public_key.data(), ml_dsa_header, sizeof ml_dsa_header) != 0 ||
      std::memcmp(public_key.data() + ml_dsa_public_size, slh_dsa_header, sizeof slh_dsa_header) != 0) {
    return fail("SPKI");
  }
  return {};
}

Result<std::string> address(std::string_view public_key) {
  VL_TRY(check_key_shape(public_key));
  return sha3_512_hex({address_prefix, public_key});
}

Result<std::string> identity(std::string_view public_key_text) {
  VL_ASSIGN(const std::string key, un64(public_key_text, public_key_size));
  return address(key);
}

// An action without a payment is identified by the digest of the whole action. With one, only the
// payment's decoded bytes count, so two actions carrying the same payment share an identifier.
Result<std::string> payment_id(const json::Value& action) {
  const json::Value* payment = action.find("payment");
  if (payment == nullptr) return digest("action", action);
  const std::string* text = payment->as_string();
  if (text == nullptr) return fail("payment");
  return payment_text_id(*text);
}

Result<std::string> payment_text_id(std::string_view text) {
  VL_ASSIGN(const std::string bytes, un64_any(text));
  return sha3_512_hex(bytes);
}

Status check_link_mac(std::string_view key_text, std::string_view message, std::string_view mac_text) {
  if (key_text.size() != link_key_text_size || mac_text.size() != link_mac_text_size) return fail("link");
  VL_ASSIGN(std::string key_bytes, from_hex(key_text));
  // The decoded key is moved into Secret, so no second named copy stays in this function.
  const Secret key = Secret::adopt(std::move(key_bytes));
  VL_ASSIGN(const std::string expected, from_hex(mac_text));

  const EVP_MD* sha3 = EVP_sha3_512();
  unsigned char computed[EVP_MAX_MD_SIZE];
  unsigned int computed_size = 0;
  if (sha3 == nullptr ||
      HMAC(sha3, key.view().data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), computed, &computed_size) == nullptr ||
      computed_size != link_mac_size) {
    return fail("hmac");
  }
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a guessed MAC was right.
  if (CRYPTO_memcmp(computed, expected.data(), link_mac_size) != 0) return fail("link");
  return {};
}

// The first founder whose key fails to decode or has the wrong shape ends the call with that
// error, and no partial set is returned. Founders with the same key yield one address, so the set
// can be smaller than the list.
Result<std::set<std::string>> founder_addresses(const std::vector<json::Value>& founders) {
  std::set<std::string> addresses;
  for (const json::Value& founder : founders) {
    const json::Value* validator = founder.find("validator");
    const std::string* text = validator != nullptr ? validator->as_string() : nullptr;
    VL_ASSIGN(const std::string key, un64(text != nullptr ? std::string_view(*text) : std::string_view(), public_key_size));
    VL_ASSIGN(std::string founder_address, address(key));
    addresses.insert(std::move(founder_address));
  }
  return addresses;
}

}  // namespace veloran::crypto
