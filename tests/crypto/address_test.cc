/*
 * Checks how addresses are derived from public keys, how payments are named, how link MACs are
 * verified and how founder lists become address sets. Expected hashes and MACs are worked out here
 * from SHA3-512 and OpenSSL's HMAC, so they do not rest on the function under test. The refusal
 * cases mostly start from a good input and change one thing, and outcome turns each result into
 * "ok" or the reason of its error. Comparing that reason also pins down which check refused the
 * input, and so the order of the checks.
 */
#include "crypto/address.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/hash.h"
#include "lib/json/canonical.h"
#include "lib/hex.h"
#include "lib/message.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::crypto {
namespace {

using veloran::testing::outcome;

const std::string& public_key() { return testing::test_key(0)->public_key(); }

// Takes the text by value, so the shared key stays unchanged. The position must lie inside the
// text, since the index is not checked.
std::string with_byte(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

// ---- address and identity ----

TEST(Address, HashesPrefixAndKey) {
  // The length is spelled out because the prefix holds a zero byte: 13 characters, the zero byte
  // and the "f" make 15. Built from the literal alone, the string would end after 13.
  const std::string prefix("ZT/address/v3\0f", 15);
  Result<std::string> derived = address(public_key());
  ASSERT_EQ(outcome(derived), "ok");
  EXPECT_EQ(*derived, sha3_512_hex(prefix + public_key()));
  EXPECT_EQ(outcome(identifier(*derived)), "ok");
  EXPECT_EQ(*derived, testing::test_key(0)->address());
}

TEST(Address, RefusesEveryChangedHeaderByteAndWrongLengths) {
  // Half-open ranges of the two fixed headers, one at the start of each key part: 22 bytes for the
  // first and 18 for the second.
  const std::pair<std::size_t, std::size_t> headers[] = {{0, 22}, {ml_dsa_public_size, ml_dsa_public_size + 18}};
  for (const auto& [begin, end] : headers) {
    for (std::size_t at = begin; at < end; ++at) {
      // Flipping a bit always gives a different byte, whereas writing a fixed value could match
      // the one already there.
      const std::string changed = with_byte(public_key(), at, static_cast<char>(public_key()[at] ^ 0x40));
      EXPECT_EQ(outcome(address(changed)), "SPKI") << "byte " << at;
    }
  }
  EXPECT_EQ(outcome(address(with_byte(public_key(), 2630, 0x42))), "SPKI") << "byte 2630 = 0x42";
  EXPECT_EQ(outcome(address(public_key() + '\0')), "SPKI") << "2697 bytes";
  EXPECT_EQ(outcome(address(public_key().substr(1))), "SPKI") << "2695 bytes";
  EXPECT_EQ(outcome(address("")), "SPKI") << "empty";
}

TEST(Address, LeavesKeyBytesToTheKeyCheck) {
  // The first and last key byte of each part, right up against the headers, so a header check that
  // reached one byte too far would show.
  const std::size_t key_bytes[] = {22, ml_dsa_public_size - 1, ml_dsa_public_size + 18, public_key_size - 1};
  for (const std::size_t at : key_bytes) {
    const std::string changed = with_byte(public_key(), at, static_cast<char>(public_key()[at] ^ 0x01));
    Result<std::string> derived = address(changed);
    ASSERT_EQ(outcome(derived), "ok") << "byte " << at;
    // The address must change with each of these bytes; otherwise two different keys could share
    // one.
    EXPECT_NE(*derived, testing::test_key(0)->address()) << "byte " << at;
  }
}

TEST(Identity, DecodesThenDerivesTheAddress) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  // A wrong decoded length is refused as "encoding" before the address is derived, while address
  // itself would call it "SPKI". The zero bytes have the right length, so they get as far as the
  // header check.
  const Row rows[] = {
      {"key text", b64(public_key()), testing::test_key(0)->address()},
      {"2697 bytes", b64(public_key() + '\0'), "encoding"},
      {"2695 bytes", b64(public_key().substr(1)), "encoding"},
      {"foreign symbol", with_byte(b64(public_key()), 10, '.'), "invalid base64 symbol"},
      {"zero bytes", b64(std::string(public_key_size, '\0')), "SPKI"},
  };
  for (const Row& row : rows) {
    Result<std::string> derived = identity(row.text);
    // Puts the address or the error reason into one string, so that good and bad rows can share a
    // table.
    EXPECT_EQ(derived.ok() ? *derived : derived.error().reason(), row.expected) << row.name;
  }
}

// ---- payment identifiers ----

TEST(PaymentId, NamesAPaymentByItsDecodedBytes) {
  // The two actions share the payment text but differ in their other fields, which must not affect
  // the id. The text decodes to "foobar", and it is those bytes that are hashed, not the base64
  // text.
  const json::Value first = json::Object{{"payment", "Zm9vYmFy"}, {"amount", 5}};
  const json::Value second = json::Object{{"payment", "Zm9vYmFy"}, {"amount", 6}, {"memo", "x"}};
  Result<std::string> a = payment_id(first);
  Result<std::string> b = payment_id(second);
  ASSERT_EQ(outcome(a), "ok");
  ASSERT_EQ(outcome(b), "ok");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, sha3_512_hex("foobar"));
  Result<std::string> empty = payment_id(json::Object{{"payment", ""}});
  ASSERT_EQ(outcome(empty), "ok");
  EXPECT_EQ(*empty, sha3_512_hex(""));
}

TEST(PaymentId, NamesOtherActionsByTheirDigest) {
  // Near misses: a similar field name, a payment nested in an array, and the bare word. Only an
  // object with its own "payment" field is named by its bytes.
  const json::Value values[] = {
      json::Object{{"kind", "stake"}, {"amount", 5}},
      json::Object{{"payments", "Zm9v"}},
      json::Array{json::Object{{"payment", "Zm9v"}}},
      "payment",
      nullptr,
  };
  for (const json::Value& value : values) {
    Result<std::string> id = payment_id(value);
    ASSERT_EQ(outcome(id), "ok") << canonical(value);
    EXPECT_EQ(*id, digest("action", value)) << canonical(value);
  }
}

TEST(PaymentId, RefusesAPaymentThatIsNotCanonicalBase64Text) {
  struct Row {
    const char* name;
    json::Value payment;
    const char* expected;
  };
  // Values that are not text fail as "payment"; texts fail with the decoder's own reason. In
  // "AB==" two symbols carry 12 bits for one byte, and the B leaves 0001 in the four spare bits.
  // Accepting it would give the byte of "AA==" a second spelling.
  const Row rows[] = {
      {"number", 7, "payment"},
      {"null", nullptr, "payment"},
      {"object", json::Object{}, "payment"},
      {"length not a multiple of four", "Zm9", "invalid base64 length"},
      {"unused bits set", "AB==", "invalid last symbol"},
      {"url-safe alphabet", "Zm9_", "invalid base64 symbol"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(payment_id(json::Object{{"payment", row.payment}, {"amount", 1}})), row.expected) << row.name;
  }
}

// ---- link MAC ----

std::string reference_mac(const std::string& key, const std::string& message) {
  unsigned char mac[64];
  std::size_t size = 0;
  // Returns null on failure, which becomes an empty text here; the size check in the test below
  // then stops it from serving as a reference.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA3-512", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, sizeof mac, &size) == nullptr) {
    return "";
  }
  return to_hex(std::string(reinterpret_cast<const char*>(mac), size));
}

std::string upper(std::string text) {
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(LinkMac, ChecksLengthsDigitsAndTheMac) {
  struct Row {
    const char* name;
    std::string key_text;
    std::string message;
    std::string mac_text;
    const char* expected;
  };
  // 24 key bytes give 48 hex digits and the 64-byte MAC gives 128, so the rows with 47, 49 and 127
  // characters each miss by one.
  const std::string key(24, '\x5a');
  const std::string message = "pair:wallet";
  const std::string key_text = to_hex(key);
  const std::string mac = reference_mac(key, message);
  ASSERT_EQ(mac.size(), 128u);
  std::string other_mac = mac;
  // The changed digit is still valid hex, so the row gets past the digit check and fails on the
  // comparison itself.
  other_mac[127] = other_mac[127] == '0' ? '1' : '0';
  const Row rows[] = {
      {"lowercase", key_text, message, mac, "ok"},
      {"uppercase MAC", key_text, message, upper(mac), "ok"},
      {"uppercase key", upper(key_text), message, mac, "ok"},
      {"empty message", key_text, "", reference_mac(key, ""), "ok"},
      {"47-character key", key_text.substr(1), message, mac, "link"},
      {"49-character key", key_text + "0", message, mac, "link"},
      {"127-character MAC", key_text, message, mac.substr(1), "link"},
      {"last MAC digit changed", key_text, message, other_mac, "link"},
      {"other message", key_text, message + ".", mac, "link"},
      {"other key", to_hex(std::string(24, '\x5b')), message, mac, "link"},
      {"non-hex key digit", with_byte(key_text, 5, 'g'), message, mac, "invalid hex digit"},
      {"non-hex MAC digit", key_text, message, with_byte(mac, 0, 'x'), "invalid hex digit"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(check_link_mac(row.key_text, row.message, row.mac_text)), row.expected) << row.name;
  }
}

// ---- founder addresses ----

json::Value founder(const std::string& key_text) { return json::Object{{"validator", key_text}, {"stake", 1}}; }

TEST(FounderAddresses, CollectsTheAddressesOfTheValidatorKeys) {
  std::vector<json::Value> founders;
  std::set<std::string> expected;
  for (std::size_t i = 0; i < 4; ++i) {
    founders.push_back(founder(b64(testing::test_key(i)->public_key())));
    expected.insert(testing::test_key(i)->address());
  }
  // Repeats the first founder: five entries must still give four addresses, without an error.
  founders.push_back(founders.front());
  Result<std::set<std::string>> addresses = founder_addresses(founders);
  ASSERT_EQ(outcome(addresses), "ok");
  EXPECT_EQ(*addresses, expected);
  Result<std::set<std::string>> none = founder_addresses({});
  ASSERT_EQ(outcome(none), "ok");
  EXPECT_TRUE(none->empty());
}

TEST(FounderAddresses, FirstFailureEndsIt) {
  struct Row {
    const char* name;
    std::vector<json::Value> founders;
    const char* expected;
  };
  const json::Value good = founder(b64(public_key()));
  // An entry without a usable validator text is refused as "encoding", whatever the cause. The
  // last row holds two different faults and expects the first one's reason, so the walk must stop
  // there and keep list order.
  const Row rows[] = {
      {"missing validator", {json::Object{{"stake", 1}}}, "encoding"},
      {"validator not a text", {json::Object{{"validator", 5}}}, "encoding"},
      {"entry not an object", {json::Value(json::Array{})}, "encoding"},
      {"foreign symbol", {founder(with_byte(b64(public_key()), 0, '#'))}, "invalid base64 symbol"},
      {"not a composite key", {founder(b64(std::string(public_key_size, '\0')))}, "SPKI"},
      {"bad key after a good one, then a missing one",
       {good, founder(b64(std::string(public_key_size, '\0'))), json::Object{}},
       "SPKI"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(founder_addresses(row.founders)), row.expected) << row.name;
}

}  // namespace
}  // namespace veloran::crypto
