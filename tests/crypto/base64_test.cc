/*
 * Checks b64, un64 and un64_any against fixed rows and against libcrypto's EVP block coder as a
 * second opinion. Decoder tests compare the decoded bytes on success and the error's reason
 * otherwise, with outcome() giving "ok" for success. Larger inputs are pseudo-random but come from
 * fixed seeds, so a failure repeats with the same bytes. un64 is told the exact byte count to
 * expect, while un64_any works from the text alone.
 */
#include "crypto/base64.h"
#include "support/outcome.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace veloran::crypto {
namespace {

using veloran::testing::outcome;

std::string random_bytes(std::size_t n, unsigned seed) {
  // The standard fixes mt19937's sequence, so a seed gives the same bytes on every platform; each
  // 32-bit draw is narrowed to its low byte.
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The same bytes encoded by libcrypto, as an independent reference.
std::string reference_b64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes after the text: 4 bytes need 4 * 2 + 1 = 9.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned size leaves out the NUL, so this drops it; otherwise the text would never equal
  // b64's.
  text.resize(static_cast<std::size_t>(size));
  return text;
}

TEST(B64, EncodesTheStandardVectors) {
  // The last row's 24 bits split into 62, 63, 62, 63, which pins the symbols '+' and '/'.
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : rows) EXPECT_EQ(b64(bytes), text) << '"' << bytes << '"';
}

TEST(B64, MatchesLibcryptoOnASignatureSizedBuffer) {
  // 54483 bytes are 18161 whole groups of three, hence 18161 * 4 = 72644 characters and no
  // padding.
  const std::string bytes = random_bytes(54483, 7);
  const std::string text = b64(bytes);
  EXPECT_EQ(text.size(), 72644u);
  EXPECT_EQ(text, reference_b64(bytes));
  Result<std::string> decoded = un64(text, bytes.size());
  ASSERT_EQ(outcome(decoded), "ok");
  EXPECT_EQ(*decoded, bytes);
}

TEST(Un64, RoundTripsShortLengths) {
  for (std::size_t n = 0; n <= 10; ++n) {
    for (unsigned seed = 0; seed < 8; ++seed) {
      // Seed 0 stands for all-ones bytes, which are negative where char is signed; seeds 1 to 7
      // give pseudo-random ones.
      const std::string bytes = seed == 0 ? std::string(n, '\xff') : random_bytes(n, seed);
      const std::string text = b64(bytes);
      EXPECT_EQ(text, reference_b64(bytes)) << "n " << n << " seed " << seed;
      Result<std::string> decoded = un64(text, n);
      ASSERT_EQ(outcome(decoded), "ok") << "n " << n << " seed " << seed;
      EXPECT_EQ(*decoded, bytes) << "n " << n << " seed " << seed;
      Result<std::string> any = un64_any(text);
      ASSERT_EQ(outcome(any), "ok") << "n " << n << " seed " << seed;
      EXPECT_EQ(*any, bytes) << "n " << n << " seed " << seed;
    }
  }
}

TEST(Un64, AcceptsOnlyTheCanonicalTextOfExactlyNBytes) {
  struct Row {
    const char* text;
    std::size_t n;
    std::string expected;  // the decoded bytes, or the error
  };
  // "encoding" covers a text of the wrong size for n and also a right-sized one whose padding fits
  // another n, as "AA==" for 2 bytes. "AB==" has valid symbols, but B is 000001 and its low four
  // bits belong to no byte, so they must be zero; in "AAB=" the same holds for the low two bits.
  const Row rows[] = {
      {"", 0, ""},
      {"", 2696, "encoding"},
      {"AA==", 1, std::string(1, '\0')},
      {"AB==", 1, "invalid last symbol"},
      {"AA=", 1, "encoding"},
      {"AAA=", 2, std::string(2, '\0')},
      {"AAB=", 2, "invalid last symbol"},
      {"AA==", 2, "encoding"},
      {"AAA=", 1, "encoding"},
      {"AAAA", 2, "encoding"},
      {"AAAA", 3, std::string(3, '\0')},
      {"AAAAAAAA", 3, "encoding"},
      {"Zm9vYmFy", 6, "foobar"},
      {"A===", 1, "invalid padding"},
      {"====", 1, "invalid padding"},
      {"=AAA", 3, "invalid padding"},
      {"AA=A", 3, "invalid padding"},
      {"AA==AAAA", 6, "invalid padding"},
      {"AA!A", 3, "invalid base64 symbol"},
      {"AA A", 3, "invalid base64 symbol"},
      {"AA\nA", 3, "invalid base64 symbol"},
      {"Zm-v", 3, "invalid base64 symbol"},
      {"Zm_v", 3, "invalid base64 symbol"},
      {"Zm\xc3\xa9", 3, "invalid base64 symbol"},
      {"AA!=", 2, "invalid base64 symbol"},
      {"!A==", 1, "invalid base64 symbol"},
  };
  for (const Row& row : rows) {
    Result<std::string> decoded = un64(row.text, row.n);
    EXPECT_EQ(decoded.ok() ? *decoded : decoded.error().reason(), row.expected) << '"' << row.text << "\" n " << row.n;
  }
}

TEST(Un64, FindsTheFirstBadCharacterAnywhereInALongText) {
  const std::string bytes = random_bytes(54483, 11);
  const std::string text = b64(bytes);
  // The last character is left out: a single '=' there stands where padding may stand, so it would
  // not be a misplaced one.
  const std::size_t positions[] = {0, 1, 2, 3, 4, 15, 16, 17, 63, 64, 65, 36321, text.size() - 17,
                                   text.size() - 5, text.size() - 4, text.size() - 3};
  for (const std::size_t at : positions) {
    for (const auto& [symbol, expected] : {std::pair{'!', "invalid base64 symbol"}, std::pair{'=', "invalid padding"}}) {
      std::string bad = text;
      bad[at] = symbol;
      EXPECT_EQ(outcome(un64(bad, bytes.size())), expected) << symbol << " at " << at;
    }
  }
  std::string two_bad = text;
  // The '=' comes before the '!', so the expected error shows that position in the text decides
  // which fault is reported, not its kind.
  two_bad[100] = '=';
  two_bad[200] = '!';
  EXPECT_EQ(outcome(un64(two_bad, bytes.size())), "invalid padding");
}

// Long texts are decoded many groups at a time: every length around those blocks, and
// every byte value inside one, must give what one group at a time gives.
TEST(Un64, DecodesEveryLengthAndSymbolInsideLongTexts) {
  for (std::size_t n = 11; n <= 130; ++n) {
    const std::string bytes = random_bytes(n, static_cast<unsigned>(n));
    Result<std::string> decoded = un64(b64(bytes), n);
    ASSERT_EQ(outcome(decoded), "ok") << "n " << n;
    EXPECT_EQ(*decoded, bytes) << "n " << n;
  }
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 96 bytes make 32 full groups, 128 characters without padding, so any alphabet symbol put
  // anywhere still leaves a canonical text. Positions 5, 31 and 62 are places 1, 3 and 2 within
  // their groups of four, counted from 0.
  const std::string text = b64(random_bytes(96, 3));
  for (int c = 0; c < 256; ++c) {
    for (const std::size_t at : {std::size_t{5}, std::size_t{31}, std::size_t{62}}) {
      std::string changed = text;
      changed[at] = static_cast<char>(c);
      const std::size_t value = alphabet.find(static_cast<char>(c));
      Result<std::string> decoded = un64(changed, 96);
      if (value == std::string::npos) {
        EXPECT_EQ(outcome(decoded), c == '=' ? "invalid padding" : "invalid base64 symbol") << c << " at " << at;
        continue;
      }
      // The reference decodes whole groups as well; this text has no padding.
      std::string expected(96, '\0');
      ASSERT_EQ(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                reinterpret_cast<const unsigned char*>(changed.data()), static_cast<int>(changed.size())),
                96);
      ASSERT_EQ(outcome(decoded), "ok") << c << " at " << at;
      EXPECT_EQ(*decoded, expected) << c << " at " << at;
    }
  }
}

TEST(Un64Any, DecodesCanonicalTextOfAnyLength) {
  struct Row {
    const char* text;
    std::string expected;
  };
  // With no n to compare against, a length error means a size that is no multiple of four, here 5
  // and 7 characters. In "Zm9vYh==" the h is 100001, whose low four bits are not zero, unlike the
  // g (100000) of the accepted row.
  const Row rows[] = {
      {"", ""},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vY", "invalid base64 length"},
      {"Zm9vYg=", "invalid base64 length"},
      {"Zm9vYh==", "invalid last symbol"},
      {"Zm9v====", "invalid padding"},
  };
  for (const Row& row : rows) {
    Result<std::string> decoded = un64_any(row.text);
    EXPECT_EQ(decoded.ok() ? *decoded : decoded.error().reason(), row.expected) << '"' << row.text << '"';
  }
}

}  // namespace
}  // namespace veloran::crypto
