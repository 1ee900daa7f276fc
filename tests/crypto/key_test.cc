/*
 * Exercises a composite key made of an ML-DSA half (index 0) and an SLH-DSA half (index 1):
 * decoding, import and export, signing, verifying, and loading from hex. Fixtures derive from the
 * shared test key 0: its halves are exported once, its public key is cut in two, and small DER
 * builders re-create the same key in other layouts. Most signature tests share one message and one
 * signature, made on first use, and alter copies of them. Results are compared as the strings
 * outcome() gives, so each row also pins which check refuses the input.
 */
#include "crypto/key.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/address.h"
#include "crypto/base64.h"
#include "lib/hex.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::crypto {

// Stands in for a signer that failed while holding the key's lock.
struct KeyTestAccess {
  static void fail_while_locked(const Key& key) {
    // The exception unwinds through the guard, so the guard is destroyed while an exception is in
    // flight; SignerLock expects sign and export to be refused from then on.
    auto guard = key.lock_.lock();
    throw std::runtime_error("signer interrupted");
  }
};

namespace {

using veloran::testing::outcome;

constexpr const char* openssl_failed = "OpenSSL EVP allocation or decoding failed";
constexpr const char* check_failed = "OpenSSL EVP check failed";

const Key& key() { return *testing::test_key(0); }

// Private DERs of the shared key, as OpenSSL encodes them.
const std::string& private_der(int index) {
  // Filled once, on first use, and kept for the whole run, so the returned reference stays valid.
  // The index must be 0 or 1; nothing checks it.
  static const std::array<std::string, 2> ders = [] {
    std::array<std::string, 2> out;
    for (int i = 0; i < 2; ++i) {
      Result<Secret> der = key().export_der(i);
      // A failed export leaves an empty string, which the tests then see as a "DER length" error
      // instead of a crash.
      if (der.ok()) out[i] = std::string(der->view());
    }
    return out;
  }();
  return ders[index];
}

std::string public_der(int index) {
  const std::string& composite = key().public_key();
  // The composite is the two public encodings end to end, ML-DSA first, with no separator, so the
  // fixed size of the first half is the cut point.
  return index == 0 ? composite.substr(0, ml_dsa_public_size) : composite.substr(ml_dsa_public_size);
}

// One DER value: tag, definite length (short form or up to two length bytes), content.
std::string der_value(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  // 32 bytes give the length 20, 200 bytes give 81 c8, and 4896 bytes (0x1320) give 82 13 20.
  // Content must stay below 65536 bytes, since a third length byte is never written.
  if (n >= 0x100) {
    out += '\x82';
    out += static_cast<char>(n >> 8);
  } else if (n >= 0x80) {
    out += '\x81';
  }
  out += static_cast<char>(n & 0xff);
  return out + content;
}

// PKCS#8 of an ML-DSA-87 key: SEQUENCE { INTEGER 0, AlgorithmIdentifier { ML-DSA-87 },
// OCTET STRING { `private_key` } }, where `private_key` is one layout of the key.
std::string ml_dsa_pkcs8(const std::string& private_key) {
  // The version's one content byte is zero, so it needs the counted constructor; a C string would
  // convert to empty content. The OID below has no zero byte and converts whole.
  const std::string version = der_value(0x02, std::string(1, '\0'));
  const std::string algorithm = der_value(0x30, der_value(0x06, "\x60\x86\x48\x01\x65\x03\x04\x03\x13"));
  return der_value(0x30, version + algorithm + der_value(0x04, private_key));
}

// An octet-string parameter of the shared key's ML-DSA half ("seed" or "priv").
std::string ml_dsa_parameter(const char* name) {
  Result<Owned> decoded = decode(private_der(0), 0, true);
  if (!decoded.ok()) return "";
  // 4896 bytes is the size of an expanded ML-DSA-87 private key, the larger of the two parameters;
  // the 32-byte seed fits too, and the resize below cuts the buffer to what was written. Any
  // failure returns an empty string.
  std::string bytes(4896, '\0');
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(decoded->get(), name, reinterpret_cast<unsigned char*>(bytes.data()),
                                      bytes.size(), &size) != 1) {
    return "";
  }
  bytes.resize(size);
  return bytes;
}

// The shared key's ML-DSA half in the layouts other than the seed-and-key one that
// OpenSSL writes: [0] seed, or the expanded key alone.
std::string seed_only_der() { return ml_dsa_pkcs8(der_value(0x80, ml_dsa_parameter(OSSL_PKEY_PARAM_ML_DSA_SEED))); }
std::string key_only_der() { return ml_dsa_pkcs8(der_value(0x04, ml_dsa_parameter(OSSL_PKEY_PARAM_PRIV_KEY))); }

// The same key with the version INTEGER of its short-form PKCS#8 header
// (30 81 xx 02 01 00) raised to 1: a valid OneAsymmetricKey that OpenSSL writes as 0.
std::string version_two(std::string der) {
  // Index 5 is the version only when the outer length takes the form 81 xx. In the ML-DSA DER,
  // which needs two length bytes, the same index holds the INTEGER's own length. The parameter is
  // a copy, so the shared DER is untouched.
  der[5] = 1;
  return der;
}

const std::string& sample_message() {
  // The count keeps the NUL inside the message: 14 characters before it, the NUL, and 7 after make
  // 22. Without it the string would end at "test".
  static const std::string message("ZT/mesh/1/test\0{\"n\":1}", 22);
  return message;
}

const std::string& sample_signature() {
  // Signed once and reused by later tests. A failed signing leaves an empty string, which the size
  // assertion in SignatureVerifiesUnderTheKey reports.
  static const std::string signature = [] {
    Result<std::string> signed_message = key().sign(sample_message());
    return signed_message.ok() ? std::move(signed_message).value() : std::string();
  }();
  return signature;
}

std::string flip_bit(std::string bytes, std::size_t at) {
  // Flips the lowest bit of one byte and keeps the size, so a refusal cannot come from a length
  // check. The index must lie inside the string.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ---- version gate ----

TEST(VersionGate, AcceptsOnlyThreeFiveUpToFour) {
  struct Row {
    const char* name;
    unsigned long version;
    const char* expected;
  };
  // The accepted range runs from 0x30500000 to 0x3FFFFFFF inclusive. The rows sit on both edges
  // and just outside them, at 0x304FFFFF and 0x40000000.
  const Row rows[] = {
      {"3.5.0", 0x30500000UL, "ok"},
      {"3.5.7", 0x30500070UL, "ok"},
      {"3.6.0", 0x30600000UL, "ok"},
      {"last before 4.0", 0x3FFFFFFFUL, "ok"},
      {"just below 3.5.0", 0x304FFFFFUL, "OpenSSL 3.5+ required"},
      {"3.0.13", 0x300000d0UL, "OpenSSL 3.5+ required"},
      {"1.1.1w", 0x1010117fUL, "OpenSSL 3.5+ required"},
      {"4.0.0", 0x40000000UL, "OpenSSL 3.5+ required"},
      {"zero", 0, "OpenSSL 3.5+ required"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(openssl_version_gate(row.version)), row.expected) << row.name;
  // Asks the library loaded at run time, not the headers the test was compiled with.
  EXPECT_EQ(outcome(openssl_version_gate(OpenSSL_version_num())), "ok") << "the linked libcrypto";
}

// ---- decode ----

TEST(Decode, ChecksLengthTrailingBytesAlgorithmAndKey) {
  struct Row {
    const char* name;
    std::string der;
    int index;
    bool is_private;
    const char* expected;
  };
  // The length limit lies between 16384 bytes, which reach the decoder and fail there, and 16385,
  // which do not. Adding the char '\0' really appends a byte, whereas adding the literal "\0"
  // would append nothing. A well-formed key of the other algorithm decodes and fails only the
  // later check, because the index says which algorithm is wanted.
  const Row rows[] = {
      {"ML-DSA private", private_der(0), 0, true, "ok"},
      {"SLH-DSA private", private_der(1), 1, true, "ok"},
      {"ML-DSA public", public_der(0), 0, false, "ok"},
      {"SLH-DSA public", public_der(1), 1, false, "ok"},
      {"empty", "", 0, true, "DER length"},
      {"16385 bytes", std::string(16385, '\x30'), 0, true, "DER length"},
      {"16384 bytes of garbage", std::string(16384, '\x01'), 0, true, openssl_failed},
      {"ML-DSA private with a byte appended", private_der(0) + '\0', 0, true, "trailing DER"},
      {"SLH-DSA private with a byte appended", private_der(1) + '\0', 1, true, "trailing DER"},
      {"ML-DSA public with a byte appended", public_der(0) + '\0', 0, false, "trailing DER"},
      {"SLH-DSA public with a byte appended", public_der(1) + '\0', 1, false, "trailing DER"},
      {"ML-DSA private cut short", private_der(0).substr(0, private_der(0).size() - 1), 0, true, openssl_failed},
      {"ML-DSA private as index 1", private_der(0), 1, true, check_failed},
      {"SLH-DSA private as index 0", private_der(1), 0, true, check_failed},
      {"SLH-DSA public as index 0", public_der(1), 0, false, check_failed},
      {"private DER read as public", private_der(0), 0, false, openssl_failed},
      {"public DER read as private", public_der(0), 0, true, openssl_failed},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(decode(row.der, row.index, row.is_private)), row.expected) << row.name;
}

// ---- from_der and export ----

TEST(FromDer, ExportGivesBackTheImportedDers) {
  Result<SharedKey> imported = Key::from_der(private_der(0), private_der(1));
  ASSERT_EQ(outcome(imported), "ok");
  for (int index = 0; index < 2; ++index) {
    Result<Secret> exported = (*imported)->export_der(index);
    ASSERT_EQ(outcome(exported), "ok") << "index " << index;
    // Byte equality, not just an equivalent key: the import must neither lose nor re-arrange
    // anything in either encoding.
    EXPECT_EQ(exported->view(), private_der(index)) << "index " << index;
  }
  EXPECT_EQ((*imported)->public_key(), key().public_key());
  EXPECT_EQ((*imported)->address(), key().address());
}

TEST(FromDer, RefusesWhatIsNotExactlyTwoCanonicalKeys) {
  struct Row {
    const char* name;
    std::string der0;
    std::string der1;
    const char* expected;
  };
  // The three "noncanonical key" rows carry the same key as private_der and differ only in how it
  // is written. Rows with a good first DER and a bad second one show that the second half is held
  // to the same checks.
  const Row rows[] = {
      {"swapped", private_der(1), private_der(0), check_failed},
      {"ML-DSA DER twice", private_der(0), private_der(0), check_failed},
      {"ML-DSA seed-only layout", seed_only_der(), private_der(1), "noncanonical key"},
      {"ML-DSA key-only layout", key_only_der(), private_der(1), "noncanonical key"},
      {"SLH-DSA DER claiming PKCS#8 version 2", private_der(0), version_two(private_der(1)), "noncanonical key"},
      {"trailing byte on the first", private_der(0) + '\0', private_der(1), "trailing DER"},
      {"trailing byte on the second", private_der(0), private_der(1) + '\0', "trailing DER"},
      {"second empty", private_der(0), "", "DER length"},
      {"public keys", public_der(0), public_der(1), openssl_failed},
  };
  // Builds the accepted layout, seed then expanded key, with the same helpers. Equality with
  // OpenSSL's own bytes proves the helpers right, so the seed-only and key-only rows are refused
  // for their layout and not for a mistake in building them. An empty parameter would show up here
  // too.
  const std::string seed_and_key = der_value(0x04, ml_dsa_parameter(OSSL_PKEY_PARAM_ML_DSA_SEED)) +
                                   der_value(0x04, ml_dsa_parameter(OSSL_PKEY_PARAM_PRIV_KEY));
  ASSERT_EQ(ml_dsa_pkcs8(der_value(0x30, seed_and_key)), private_der(0)) << "the layouts are built as OpenSSL writes";
  for (const Row& row : rows) EXPECT_EQ(outcome(Key::from_der(row.der0, row.der1)), row.expected) << row.name;
}

TEST(Generate, GivesDistinctWellFormedKeys) {
  const Key& other = *testing::test_key(1);
  EXPECT_EQ(key().public_key().size(), public_key_size);
  EXPECT_NE(key().public_key(), other.public_key());
  EXPECT_NE(key().address(), other.address());
  // Recomputes the address from the public key alone, so the one the key reports cannot drift from
  // its public bytes.
  Result<std::string> derived = address(key().public_key());
  ASSERT_EQ(outcome(derived), "ok");
  EXPECT_EQ(*derived, key().address());
}

// ---- sign and verify ----

TEST(Sign, SignatureVerifiesUnderTheKey) {
  ASSERT_EQ(sample_signature().size(), signature_size);
  EXPECT_EQ(outcome(verify(key().public_key(), sample_message(), sample_signature())), "ok");
}

TEST(Verify, RefusesAnySingleFlippedBit) {
  struct Row {
    const char* name;
    std::string message;
    std::string signature;
  };
  const std::string& m = sample_message();
  const std::string& s = sample_signature();
  // The ML-DSA signature comes first and the SLH-DSA one starts at ml_dsa_signature_size. Flipping
  // the first and last byte of each half means a verifier that skipped either half, or cut at the
  // wrong place, would accept some row.
  const Row rows[] = {
      {"message first byte", flip_bit(m, 0), s},
      {"message last byte", flip_bit(m, m.size() - 1), s},
      {"ML-DSA half first byte", m, flip_bit(s, 0)},
      {"ML-DSA half last byte", m, flip_bit(s, ml_dsa_signature_size - 1)},
      {"SLH-DSA half first byte", m, flip_bit(s, ml_dsa_signature_size)},
      {"SLH-DSA half last byte", m, flip_bit(s, signature_size - 1)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(verify(key().public_key(), row.message, row.signature)), "signature") << row.name;
  }
}

TEST(Verify, NeedsBothHalvesOfOneKey) {
  const std::string& mine = key().public_key();
  const std::string& other = testing::test_key(1)->public_key();
  // Each mixed key has one half that matches the signature, so a verifier content with either half
  // would accept it.
  const std::string mixed[] = {mine.substr(0, ml_dsa_public_size) + other.substr(ml_dsa_public_size),
                               other.substr(0, ml_dsa_public_size) + mine.substr(ml_dsa_public_size)};
  for (const std::string& public_key : mixed) {
    EXPECT_EQ(outcome(verify(public_key, sample_message(), sample_signature())), "signature");
  }
  EXPECT_EQ(outcome(verify(other, sample_message(), sample_signature())), "signature");
}

TEST(Verify, ChecksKeyShapeThenSignatureLength) {
  struct Row {
    const char* name;
    std::string public_key;
    std::size_t signature_bytes;
    const char* expected;
  };
  const std::string& good = key().public_key();
  std::string bad_header = good;
  // The size stays right, so the length check alone cannot refuse this key; its header bytes have
  // to be compared.
  bad_header[2630] = 0x42;
  // Three rows pair a bad key with a signature of the wrong length and still expect "SPKI", which
  // fixes the order: key shape first, signature length second.
  const Row rows[] = {
      {"2695-byte key, short signature", good.substr(0, public_key_size - 1), signature_size - 1, "SPKI"},
      {"2697-byte key", good + '\0', signature_size, "SPKI"},
      {"SLH-DSA header changed", bad_header, signature_size + 1, "SPKI"},
      {"empty key", "", 0, "SPKI"},
      {"signature one byte short", good, signature_size - 1, "signature length"},
      {"signature one byte long", good, signature_size + 1, "signature length"},
      {"empty signature", good, 0, "signature length"},
  };
  for (const Row& row : rows) {
    // Zero bytes are enough, since each row is refused before the signature's content could
    // matter.
    const std::string signature(row.signature_bytes, '\0');
    EXPECT_EQ(outcome(verify(row.public_key, sample_message(), signature)), row.expected) << row.name;
  }
}

TEST(CheckSignature, DecodesBothTextsThenVerifies) {
  Result<std::string> text = key().sign64(sample_message());
  ASSERT_EQ(outcome(text), "ok");
  ASSERT_EQ(text->size(), signature_text_size);
  const std::string key_text = b64(key().public_key());
  // The signature text comes before the message here, while verify takes the message first. The
  // arguments are all strings, so a swap would compile.
  EXPECT_EQ(outcome(check_signature(key_text, *text, sample_message())), "ok");
  EXPECT_EQ(outcome(check_signature(key_text, *text, flip_bit(sample_message(), 3))), "signature");
}

TEST(CheckSignature, RefusesTextsOfTheWrongSize) {
  struct Row {
    const char* name;
    std::string key_text;
    std::string signature_text;
    const char* expected;
  };
  const std::string key_text = b64(key().public_key());
  const std::string signature_text = b64(sample_signature());
  std::string bad_symbol = signature_text;
  bad_symbol[1000] = '*';
  // A key of 2696 bytes and one of 2697 both encode to 899 * 4 = 3596 characters; only the missing
  // '=' tells them apart, so that row tests the padding against the expected size. A signature of
  // 54484 bytes does change the length, from 72644 to 72648 characters. The foreign symbol keeps
  // the length and so gets as far as the symbol check.
  const Row rows[] = {
      {"key text one character short", key_text.substr(1), signature_text, "encoding"},
      {"key of 2697 bytes", b64(key().public_key() + '\0'), signature_text, "encoding"},
      {"empty signature text", key_text, "", "encoding"},
      {"signature of 54484 bytes", key_text, b64(sample_signature() + '\0'), "encoding"},
      {"signature with a foreign symbol", key_text, bad_symbol, "invalid base64 symbol"},
      {"signature with a flipped bit", key_text, b64(flip_bit(sample_signature(), 9)), "signature"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(check_signature(row.key_text, row.signature_text, sample_message())), row.expected) << row.name;
  }
}

// ---- the signer lock ----

TEST(SignerLock, FailedHolderDisablesSignAndExport) {
  // A key of its own, because the failed holder disables it for good; doing this to the shared key
  // would break the tests that sign or export with it.
  Result<SharedKey> imported = Key::from_der(private_der(0), private_der(1));
  ASSERT_EQ(outcome(imported), "ok");
  const Key& victim = **imported;
  EXPECT_THROW(KeyTestAccess::fail_while_locked(victim), std::runtime_error);
  EXPECT_EQ(outcome(victim.sign(sample_message())), "signer lock");
  EXPECT_EQ(outcome(victim.sign64(sample_message())), "signer lock");
  EXPECT_EQ(outcome(victim.export_der(0)), "signer lock");
  EXPECT_EQ(outcome(victim.export_der(1)), "signer lock");
  // The address needs no signer, so it must not depend on the lock.
  EXPECT_EQ(victim.address(), key().address()) << "public parts stay readable";
}

// ---- keys from stored pairs ----

TEST(KeysFromPairs, LoadsHexPairsInEitherCase) {
  const std::pair<std::string, std::string> pair{upper(to_hex(private_der(0))), to_hex(private_der(1))};
  // The same pair twice must give two entries: duplicates are neither merged nor refused. The
  // first text is upper case and the second lower case, so one pair covers both.
  Result<std::vector<SharedKey>> keys = keys_from_pairs({pair, pair});
  ASSERT_EQ(outcome(keys), "ok");
  ASSERT_EQ(keys->size(), 2u);
  for (const SharedKey& loaded : *keys) EXPECT_EQ(loaded->address(), key().address());
  // No stored pairs is a success with an empty list, not an error.
  Result<std::vector<SharedKey>> none = keys_from_pairs({});
  ASSERT_EQ(outcome(none), "ok");
  EXPECT_TRUE(none->empty());
}

TEST(KeysFromPairs, FirstFailureEndsTheLoad) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* name;
    Pairs pairs;
    const char* expected;
  };
  const std::pair<std::string, std::string> good{to_hex(private_der(0)), to_hex(private_der(1))};
  // Rows with a good pair first show that a later failure still fails the whole call, with no
  // partial list returned; the last row shows that a good pair after a bad one does not rescue it.
  // "zz" keeps the digit count even, so the text gets past the odd-length check to the digit
  // check.
  const Row rows[] = {
      {"odd digit count", {{good.first + "0", good.second}}, "odd hex length"},
      {"non-hex digit in the second text", {{good.first, "zz" + good.second}}, "invalid hex digit"},
      {"noncanonical second pair", {good, {to_hex(seed_only_der()), good.second}}, "noncanonical key"},
      {"swapped second pair", {good, {good.second, good.first}}, check_failed},
      {"bad first pair before a good one", {{"", good.second}, good}, "DER length"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(keys_from_pairs(row.pairs)), row.expected) << row.name;
}

}  // namespace
}  // namespace veloran::crypto
