/*
 * Tests the key file that save_keys() writes and load_keys() reads: a JSON array with a pair of
 * hexadecimal DER texts for each key, stored under protection. The expected text is built from
 * fixed test keys, and write_store() protects any given text, so that malformed contents get past
 * the protection and reach the parser. Refusals are told apart by their message, which differs for
 * an unsuitable file, failed protection, bad JSON, a wrong number of pairs, bad hexadecimal and a
 * key that fails its check.
 */
#include "profile/key_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "lib/hex.h"
#include "platform/files.h"
#include "profile/protect.h"
#include "support/keys.h"
#include "support/private_home.h"
#include "support/temp_dir.h"

namespace veloran::profile {
namespace {

using veloran::testing::TempDir;
using veloran::testing::test_key;

const std::string& home = veloran::testing::private_home();

// Index 0 or 1 selects one of the two DER halves of a key.
std::string hex_der(std::size_t key, int index) { return to_hex(test_key(key)->export_der(index)->view()); }

// Has no white space, because the first test compares it byte for byte with what save_keys()
// stored.
std::string pair_text(std::size_t key) { return "[\"" + hex_der(key, 0) + "\",\"" + hex_der(key, 1) + "\"]"; }

// A key store file holding exactly this (unprotected) text.
void write_store(const std::string& path, std::string_view text) {
  // protect() with false applies the protection and with true removes it. create_new() refuses an
  // existing file, so the path must be unused.
  ASSERT_TRUE(platform::create_new(path, protect(text, false)->view()).ok());
}

std::string word(const Result<std::vector<crypto::SharedKey>>& loaded) {
  return loaded.ok() ? "ok" : loaded.error().message();
}

TEST(KeyStore, SavesCompactPairsProtectedAndLoadsThemBack) {
  TempDir dir;
  const std::string path = dir.file("identity.bin");
  ASSERT_TRUE(save_keys(path, {test_key(0).get(), test_key(1).get()}).ok());

  const std::string stored = *platform::read_file(path, max_key_store);
  EXPECT_EQ(protect(stored, true)->view(), "[" + pair_text(0) + "," + pair_text(1) + "]");
  EXPECT_EQ(platform::file_status(path)->mode, 0600u);

  const Result<std::vector<crypto::SharedKey>> loaded = load_keys(path, 2);
  ASSERT_TRUE(loaded.ok()) << loaded.error().render();
  // The keys must come back in the order in which they were saved.
  EXPECT_EQ((*loaded)[0]->public_key(), test_key(0)->public_key());
  EXPECT_EQ((*loaded)[1]->public_key(), test_key(1)->public_key());
}

TEST(KeyStore, NeverOverwritesAndNeverHoldsClearKeys) {
  TempDir dir;
  const std::string path = dir.file("funding.bin");
  ASSERT_TRUE(save_keys(path, {test_key(2).get()}).ok());
  const std::string before = *platform::read_file(path, max_key_store);
  // A different key is offered, so an overwrite would show in the comparison of the bytes.
  EXPECT_FALSE(save_keys(path, {test_key(3).get()}).ok());
  EXPECT_EQ(*platform::read_file(path, max_key_store), before);

  // Both halves are searched for in three forms: the whole DER, its first 64 bytes, and the first
  // 64 digits of its hexadecimal text, which stand for 32 bytes. The short forms catch a key that
  // is only partly in the clear.
  for (const int index : {0, 1}) {
    const std::string der(test_key(2)->export_der(index)->view());
    EXPECT_EQ(before.find(der), std::string::npos);
    EXPECT_EQ(before.find(der.substr(0, 64)), std::string::npos);
    EXPECT_EQ(before.find(to_hex(der).substr(0, 64)), std::string::npos);
  }
}

TEST(KeyStore, ReadsTheFormatAsWrittenAndRefusesTheRest) {
  std::string upper = pair_text(0);
  // Besides punctuation the text holds only hexadecimal digits, so this changes nothing but a to
  // f.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string one = pair_text(0);
  const std::string broken_hex = "[\"" + hex_der(0, 0) + "0\",\"" + hex_der(0, 1) + "\"]";
  // Two digits are dropped and two added, so the length stays even and the refusal comes from the
  // digits. The extra "0" in broken_hex does the opposite: valid digits, odd length.
  const std::string bad_digit = "[\"" + hex_der(0, 0).substr(2) + "zz\",\"" + hex_der(0, 1) + "\"]";
  // Each half is still valid hexadecimal, so the mistake shows only when the key itself is
  // checked.
  const std::string swapped = "[\"" + hex_der(0, 1) + "\",\"" + hex_der(0, 0) + "\"]";
  const struct {
    const char* name;
    std::string text;
    std::size_t count;
    const char* word;
  } rows[] = {
      {"white space after the array", "[" + one + "]\r\n\t ", 1, "ok"},
      {"white space between tokens", "[ " + one + " ]", 1, "ok"},
      {"upper-case digits", "[" + upper + "]", 1, "ok"},
      {"trailing text", "[" + one + "]x", 1, "key store JSON"},
      {"two arrays", "[" + one + "][]", 1, "key store JSON"},
      {"not an array", "{}", 1, "key store JSON"},
      {"a pair of three", "[[\"00\",\"00\",\"00\"]]", 1, "key store JSON"},
      {"a number for a text", "[[\"00\",0]]", 1, "key store JSON"},
      {"an escape", "[[\"\\u0030\",\"00\"]]", 1, "key store JSON"},
      {"unterminated", "[" + one, 1, "key store JSON"},
      {"no pairs", "[]", 1, "key count"},
      {"more pairs", "[" + one + "," + one + "]", 1, "key count"},
      {"odd length", "[" + broken_hex + "]", 1, "odd hex length"},
      {"not hexadecimal", "[" + bad_digit + "]", 1, "invalid hex digit"},
      {"halves swapped", "[" + swapped + "]", 1, "OpenSSL EVP check failed"},
  };
  for (const auto& row : rows) {
    // A new folder for each row, because write_store() cannot replace the file of the row before.
    TempDir dir;
    write_store(dir.file("store"), row.text);
    EXPECT_EQ(word(load_keys(dir.file("store"), row.count)), row.word) << row.name;
  }
}

TEST(KeyStore, OnlyARegularFileWithinTheBound) {
  TempDir dir;
  ASSERT_TRUE(save_keys(dir.file("real"), {test_key(0).get()}).ok());
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  ASSERT_TRUE(platform::create_directory(dir.file("folder"), false).ok());
  // The bound is inclusive: 262143 bytes are still read, and 262144 are refused for their length.
  ASSERT_TRUE(platform::create_new(dir.file("at bound"), std::string(max_key_store, 'x')).ok());
  ASSERT_TRUE(platform::create_new(dir.file("over bound"), std::string(max_key_store + 1, 'x')).ok());
  // The link leads to a store that was saved properly, so its contents cannot be the reason for
  // the refusal.
  EXPECT_EQ(word(load_keys(dir.file("link"), 1)), "key store");
  EXPECT_EQ(word(load_keys(dir.file("folder"), 1)), "key store");
  EXPECT_EQ(word(load_keys(dir.file("over bound"), 1)), "key store");
  EXPECT_EQ(word(load_keys(dir.file("at bound"), 1)), "DPAPI") << "read, then refused by the protection";
  // Each refusal names the file, and why it was refused.
  const struct {
    const char* name;
    std::string cause;
  } refusals[] = {
      {"link", dir.file("link") + ": a symbolic link"},
      {"folder", dir.file("folder") + ": not a regular file"},
      {"over bound", dir.file("over bound") + ": length 262144, over 262143"},
      {"at bound", dir.file("at bound")},
  };
  // For the file at the bound the cause is the path alone, since its kind and length are
  // acceptable.
  for (const auto& row : refusals) {
    const Result<std::vector<crypto::SharedKey>> refused = load_keys(dir.file(row.name), 1);
    ASSERT_FALSE(refused.ok()) << row.name;
    EXPECT_EQ(refused.error().causes().front(), row.cause) << row.name;
  }
  const Result<std::vector<crypto::SharedKey>> missing = load_keys(dir.file("missing"), 1);
  ASSERT_FALSE(missing.ok());
  // A missing file is a storage error, so a caller can tell it from a file that exists but is
  // refused.
  EXPECT_TRUE(missing.error().is_storage());
}

}  // namespace
}  // namespace veloran::profile
