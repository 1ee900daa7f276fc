/*
 * Checks the strict JSON reader from both sides: which texts it accepts and what value they give,
 * and which it refuses with what reason, line and column. Tables of cases run through
 * Unique::read, and refusals share one helper that compares the whole reason. Generated inputs
 * then probe nesting depth, special bytes at shifting offsets and large objects with shuffled
 * keys. The loads test adds the size limit that is applied ahead of parsing. Last, a folder of
 * suite files is read, with accepted texts also sent through the canonical writer and back.
 */
#include "lib/json/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/json/canonical.h"
#include "lib/json/value.h"

namespace veloran {
namespace {

using json::Array;
using json::Object;
using json::Value;

// `depth` levels: depth - 1 times `open`, the empty innermost container, then the closes.
std::string nested(std::size_t depth, const std::string& open, const std::string& innermost,
                   const std::string& close) {
  // For example, nested(3, "[", "[]", "]") gives "[[[]]]": two openers, the innermost pair, two
  // closers. The loops start at 1 because the innermost container is itself a level, so a depth of
  // 0 gives the same text as 1.
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += open;
  text += innermost;
  for (std::size_t i = 1; i < depth; ++i) text += close;
  return text;
}

// A text the reader must take and the value it must give.
struct Accepted {
  const char* name;
  std::string text;
  Value expected;
};

TEST(UniqueRead, AcceptsStrictJson) {
  const std::vector<Accepted> cases = {
      {"case differs, no duplicate", R"({"a":1,"A":1})", Object{{"a", 1}, {"A", 1}}},
      {"u64 max", "18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"i64 min", "-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"zero and minus one", "[0,-1]", Array{0, -1}},
      {"white space around", " \t\r\n[1] \t\r\n", Array{1}},
      {"white space between tokens", "{ \"a\" :\n[ 1 , 2 ] }", Object{{"a", Array{1, 2}}}},
      {"literals", "[null,true,false]", Array{nullptr, true, false}},
      {"keys out of order are sorted", R"({"b":1,"c":2,"a":3})", Object{{"a", 3}, {"b", 1}, {"c", 2}}},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")},
      {"u escapes, either case", R"("\u0041\u00e9\u00E9\u0000")", Value(std::string("A\xC3\xA9\xC3\xA9\x00", 6))},
      {"surrogate pair joined", R"("\ud83d\ude00")", Value("\xF0\x9F\x98\x80")},
      {"raw UTF-8 of every length", "\"\x24\xC2\xA2\xE2\x82\xAC\xF0\x90\x8D\x88\"", Value("\x24\xC2\xA2\xE2\x82\xAC\xF0\x90\x8D\x88")},
      {"raw DEL", "\"\x7f\"", Value("\x7f")},
      {"escaped key", R"({"\u00e9":1,"z":2})", Object{{"z", 2}, {"\xC3\xA9", 1}}},
      {"empty key and text", R"({"":""})", Object{{"", ""}}},
      {"empty containers", "[[],{}]", Array{Array{}, Object{}}},
  };
  for (const Accepted& c : cases) {
    const Result<Value> read = Unique::read(c.text);
    // A failed read has no value to compare, and taking it would stop the program, so the test
    // ends here.
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

// A text the reader must refuse and the complete reason, position included.
struct Refused {
  const char* name;
  std::string text;
  std::string reason;
};

// The ASSERT leaves only this function: after a text is wrongly accepted, the remaining cases of
// that call are not tried, but the calling test goes on.
void expect_refusals(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    const Result<Value> read = Unique::read(c.text);
    ASSERT_FALSE(read.ok()) << c.name << " was accepted";
    EXPECT_EQ(read.error().reason(), c.reason) << c.name;
  }
}

// A duplicate is found right after its key, before the value is read.
TEST(UniqueRead, RefusesDuplicateKeys) {
  expect_refusals({
      {"same value", R"({"a":1,"a":1})", "duplicate key at line 1 column 10"},
      {"different value", R"({"a":1,"a":2})", "duplicate key at line 1 column 10"},
      {"before a broken value", R"({"a":1,"a":x})", "duplicate key at line 1 column 10"},
      {"nested", R"({"o":{"k":1,"k":2}})", "duplicate key at line 1 column 15"},
      {"after keys out of order", R"({"b":1,"a":2,"b":3})", "duplicate key at line 1 column 16"},
      {"escaped spelling", R"({"a":1,"\u0061":2})", "duplicate key at line 1 column 15"},
  });
}

TEST(UniqueRead, RefusesNumbersThatAreNotIntegers) {
  // The refusal carries the reader's own description of what it expected, taken from Strict so
  // that the wording is not repeated here.
  const std::string expected = ", expected " + std::string(Strict);
  // A number is refused at its last character, once it has been read whole: "1.0" gives column 3.
  // Integers one past the u64 or i64 range are not wrapped or clamped but reported as floating
  // point, and so is -0, because an integer would lose its sign. The huge mantissa has 401 digits
  // and a 5-character exponent, hence column 406; its value of about 1e-400 is below what a double
  // can hold and shows as 0.0.
  expect_refusals({
      {"fraction", "1.0", "invalid type: floating point `1.0`" + expected + " at line 1 column 3"},
      {"exponent", "1e2", "invalid type: floating point `100.0`" + expected + " at line 1 column 3"},
      {"minus zero", "-0", "invalid type: floating point `-0.0`" + expected + " at line 1 column 2"},
      {"above u64", "18446744073709551616",
       "invalid type: floating point `18446744073709551616.0`" + expected + " at line 1 column 20"},
      {"below i64", "-9223372036854775809",
       "invalid type: floating point `-9223372036854775808.0`" + expected + " at line 1 column 20"},
      {"large exponent", "[123e65]", "invalid type: floating point `1.23e+67`" + expected + " at line 1 column 7"},
      {"beyond double", "1e400", "invalid type: floating point `inf`" + expected + " at line 1 column 5"},
      {"beyond double, negative", "-1e400", "invalid type: floating point `-inf`" + expected + " at line 1 column 6"},
      {"below double", "1e-400", "invalid type: floating point `0.0`" + expected + " at line 1 column 6"},
      {"huge mantissa, tiny exponent", "1" + std::string(400, '0') + "e-800",
       "invalid type: floating point `0.0`" + expected + " at line 1 column 406"},
      {"negative fraction", "{\"a\":\n -0.5}", "invalid type: floating point `-0.5`" + expected + " at line 2 column 5"},
  });
}

TEST(UniqueRead, RefusesSyntaxErrors) {
  expect_refusals({
      {"empty input", "", "EOF while parsing a value at line 1 column 1"},
      {"only white space", "  \n ", "EOF while parsing a value at line 2 column 2"},
      {"trailing characters", "[1] x", "trailing characters at line 1 column 5"},
      {"two values", "1 2", "trailing characters at line 1 column 3"},
      {"unknown token", "[1,\n2,\n x]", "expected value at line 3 column 2"},
      {"byte-order mark", "\xEF\xBB\xBFnull", "expected value at line 1 column 1"},
      {"form feed is not white space", "\f1", "expected value at line 1 column 1"},
      {"truncated literal", "tru", "EOF while parsing a value at line 1 column 4"},
      {"wrong literal", "nul1", "invalid literal at line 1 column 4"},
      {"capitalised literal", "True", "expected value at line 1 column 1"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"lone minus", "-", "invalid number at line 1 column 2"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"bare point", "1.", "invalid number at line 1 column 3"},
      {"bare exponent", "1e+", "invalid number at line 1 column 4"},
      {"leading point", ".5", "expected value at line 1 column 1"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"unclosed list", "[1", "EOF while parsing a list at line 1 column 3"},
      {"unclosed list after comma", "[1,", "EOF while parsing a list at line 1 column 4"},
      {"missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
      {"unclosed object", R"({"a":1)", "EOF while parsing an object at line 1 column 7"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"key not a text", "{1:2}", "key must be a string at line 1 column 2"},
      {"missing member separator", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"missing value", R"({"a":})", "expected value at line 1 column 6"},
      {"unclosed text", R"("abc)", "EOF while parsing a string at line 1 column 5"},
      {"invalid escape letter", R"("\x")", "invalid escape at line 1 column 3"},
      {"non-hex digit in u escape", R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"short u escape", R"("\u12)", "EOF while parsing a string at line 1 column 6"},
      {"backslash at end", "\"\\", "EOF while parsing a string at line 1 column 3"},
      {"raw control character", "\"a\x01\"", "control character in string at line 1 column 3"},
      {"raw line feed", "\"a\nb\"", "control character in string at line 1 column 3"},
      {"lone leading surrogate", R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {"leading surrogate, other escape", R"("\ud800\n")", "lone leading surrogate in hex escape at line 1 column 8"},
      {"leading surrogate, non-surrogate", R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"leading surrogate at end", R"("\ud800)", "EOF while parsing a string at line 1 column 8"},
      {"lone trailing surrogate", R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"invalid UTF-8 byte", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"continuation without lead", "\"a\x80\"", "invalid unicode code point at line 1 column 3"},
      {"overlong slash", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"overlong three bytes", "\"\xE0\x80\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"UTF-8 surrogate", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"truncated sequence", "\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},
      {"truncated at end", "\"\xE2\x82", "invalid unicode code point at line 1 column 2"},
  });
}

TEST(UniqueRead, LimitsNesting) {
  // The pieces passed to nested(), so that lists and objects go through the same checks.
  struct Levels {
    std::string open, innermost, close;
  };
  for (const Levels& levels : {Levels{"[", "[]", "]"}, Levels{"{\"k\":", "{}", "}"}}) {
    // 127 levels is the deepest accepted nesting and 128 the first refused; testing both sides
    // fixes the limit exactly.
    const Result<Value> deepest = Unique::read(nested(127, levels.open, levels.innermost, levels.close));
    EXPECT_TRUE(deepest.ok()) << levels.open << " x127: " << deepest.error().message();
    const Result<Value> refused = Unique::read(nested(128, levels.open, levels.innermost, levels.close));
    ASSERT_FALSE(refused.ok()) << levels.open << " x128";
    // The refusal points at the opener of level 128, which follows 127 openers: column 128 for
    // "[", and 127 * 5 + 1 = 636 for the five characters of {"k":.
    const std::size_t column = 127 * levels.open.size() + 1;
    EXPECT_EQ(refused.error().reason(), "recursion limit exceeded at line 1 column " + std::to_string(column))
        << levels.open << " x128";
  }
  // Closed levels give their budget back.
  const std::string deep_list = nested(126, "[", "[]", "]");
  // Each inner list is 126 levels deep, and the outer one makes 127. If closing a level did not
  // return its budget, the second list would be refused.
  EXPECT_TRUE(Unique::read("[" + deep_list + "," + deep_list + "]").ok());
  // The openers are never closed, so this input must be refused however far the reader gets; its
  // size checks that depth in the input cannot exhaust the stack.
  EXPECT_FALSE(Unique::read(std::string(1000000, '[')).ok());
}

// Text runs are scanned a word at a time: whatever stops the scan must be found at any offset.
TEST(UniqueRead, FindsSpecialBytesAtEveryOffset) {
  constexpr std::size_t length = 40;
  // Moves the special byte through the text one position at a time, with the total of plain bytes
  // kept at 40.
  for (std::size_t offset = 0; offset < length; ++offset) {
    const std::string before(offset, 'a');
    const std::string after(length - offset, 'b');
    // The opening quote is column 1 and the plain bytes fill the next ones, so the byte after them
    // is at offset + 2: column 2 for offset 0, column 41 for offset 39.
    const std::string at = "column " + std::to_string(offset + 2);
    // Puts the given bytes between the two plain runs and adds the quotes, so each check below
    // differs only in its middle part.
    const auto read = [&](const std::string& middle) { return Unique::read("\"" + before + middle + after + "\""); };

    auto escaped = read("\\n");
    ASSERT_TRUE(escaped.ok()) << "escape at " << offset;
    EXPECT_EQ(*escaped, Value(before + "\n" + after)) << "escape at " << offset;
    auto multibyte = read("\xF0\x9F\x98\x80");
    ASSERT_TRUE(multibyte.ok()) << "4-byte UTF-8 at " << offset;
    EXPECT_EQ(*multibyte, Value(before + "\xF0\x9F\x98\x80" + after)) << "4-byte UTF-8 at " << offset;
    auto control = read("\x1f");
    ASSERT_FALSE(control.ok()) << "control at " << offset;
    EXPECT_EQ(control.error().reason(), "control character in string at line 1 " + at);
    // A two-byte lead followed by "(", which is no continuation byte; the column is that of the
    // lead.
    auto invalid = read("\xC3(");
    ASSERT_FALSE(invalid.ok()) << "invalid UTF-8 at " << offset;
    EXPECT_EQ(invalid.error().reason(), "invalid unicode code point at line 1 " + at);
    // No closing quote and no second run: the input ends right where the special byte stood, so
    // the same column applies.
    auto early_end = Unique::read("\"" + before);
    ASSERT_FALSE(early_end.ok()) << "unterminated at " << offset;
    EXPECT_EQ(early_end.error().reason(), "EOF while parsing a string at line 1 " + at);
  }
}

// Keys in any order give the sorted object; a duplicate among them is still found.
TEST(UniqueRead, BuildsObjectsFromKeysInAnyOrder) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("key" + std::to_string(i));
  // A fixed seed keeps the order the same from run to run with one standard library, so a failure
  // can be repeated.
  std::mt19937_64 random(7);
  std::shuffle(keys.begin(), keys.end(), random);
  std::string text = "{";
  Object expected;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Every member but the first is preceded by a comma. The closing brace is left out, because
    // the text is extended once more below.
    text += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i);
    // The value is the key's place in the shuffled order, so a key paired with the wrong value
    // would be noticed.
    expected.set(keys[i], i);
  }
  const Result<Value> read = Unique::read(text + "}");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, Value(expected));

  // Repeats a key from the middle of the input, far from its first use. The value after it is
  // broken on purpose: reaching it would give a syntax error instead of the duplicate.
  const Result<Value> duplicate = Unique::read(text + ",\"" + keys[keys.size() / 2] + "\":[}");
  ASSERT_FALSE(duplicate.ok());
  // rfind with position 0 matches only at the start. Just the prefix is compared, as the column
  // depends on the length of the generated text.
  EXPECT_EQ(duplicate.error().reason().rfind("duplicate key at line 1 column ", 0), 0u) << duplicate.error().reason();
}

TEST(Loads, LimitsTheInputBeforeParsing) {
  const std::string text = R"({"a":[1,2]})";
  // The limit is inclusive: this text has 11 bytes and passes with 11, but not with 10.
  const Result<Value> exact = loads(text, text.size());
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(*exact, Value(Object{{"a", Array{1, 2}}}));

  const Result<Value> over = loads(text, text.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().reason(), "oversize");
  // Nothing is parsed: an oversize broken text is still "oversize".
  EXPECT_EQ(loads("[1] x", 4).error().reason(), "oversize");
  // With room for all 5 bytes the text reaches the parser, which reports its own error.
  EXPECT_EQ(loads("[1] x", 5).error().reason(), "trailing characters at line 1 column 5");
  EXPECT_TRUE(loads(" [1] \t\r\n", 100).ok());
}

// The public conformance suite. y_ files are valid JSON; the strict reader refuses the
// ones named below for the reason given and accepts every other one. n_ and i_ files
// are all refused.
TEST(UniqueRead, JsonTestSuite) {
  const std::filesystem::path folder = VELORAN_TESTDATA_DIR "/JSONTestSuite/test_parsing";
  // Without the folder the iterator below would throw; this stops first and names the path.
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << "no JSONTestSuite at " << folder;

  const std::string integer = "expected " + std::string(Strict);
  const std::string duplicate = "duplicate key";
  // Maps a file name to a fragment of the expected reason. Fragments are enough because positions
  // differ from file to file; the integer one comes from Strict, as in the number test.
  const std::map<std::string, std::string> valid_but_refused = {
      {"y_number.json", integer},
      {"y_number_0e+1.json", integer},
      {"y_number_0e1.json", integer},
      {"y_number_double_close_to_zero.json", integer},
      {"y_number_int_with_exp.json", integer},
      {"y_number_minus_zero.json", integer},
      {"y_number_negative_zero.json", integer},
      {"y_number_real_capital_e.json", integer},
      {"y_number_real_capital_e_neg_exp.json", integer},
      {"y_number_real_capital_e_pos_exp.json", integer},
      {"y_number_real_exponent.json", integer},
      {"y_number_real_fraction_exponent.json", integer},
      {"y_number_real_neg_exp.json", integer},
      {"y_number_real_pos_exponent.json", integer},
      {"y_number_simple_real.json", integer},
      {"y_object_extreme_numbers.json", integer},
      {"y_structure_lonely_negative_real.json", integer},
      {"y_object_duplicated_key.json", duplicate},
      {"y_object_duplicated_key_and_value.json", duplicate},
  };

  // Collects the listed names that were met, for the check after the loop.
  std::set<std::string> seen;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    std::ifstream file(entry.path(), std::ios::binary);
    // Binary mode keeps the bytes as stored. The extra parentheses around the first iterator stop
    // the line from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const Result<Value> read = Unique::read(text);
    ++files;
    // These need no particular reason, only a refusal, so the loop goes on even if one is
    // accepted.
    if (name.starts_with("n_") || name.starts_with("i_")) {
      EXPECT_FALSE(read.ok()) << name << " was accepted";
      continue;
    }
    // Files with any other prefix are read and counted but not judged.
    if (!name.starts_with("y_")) continue;
    if (const auto refused = valid_but_refused.find(name); refused != valid_but_refused.end()) {
      seen.insert(name);
      // Unlike the EXPECT above, this ends the whole test, since there would be no error to look
      // into.
      ASSERT_FALSE(read.ok()) << name << " was accepted";
      EXPECT_NE(read.error().reason().find(refused->second), std::string::npos)
          << name << ": " << read.error().reason();
      continue;
    }
    ASSERT_TRUE(read.ok()) << name << ": " << read.error().message();
    // An accepted text may have free spacing or key order, so it is not compared with its
    // canonical form directly. The form is read back instead and must give the same value, and
    // then the same form again.
    const std::string form = canonical(*read);
    const Result<Value> again = Unique::read(form);
    ASSERT_TRUE(again.ok()) << name << " canonical form: " << again.error().message();
    EXPECT_EQ(*again, *read) << name;
    EXPECT_EQ(canonical(*again), form) << name;
  }
  // An empty folder would otherwise pass through the loop without a single check.
  EXPECT_GT(files, 0u);
  // Checks the list the other way round: an entry whose file was renamed or removed would silently
  // stop testing anything.
  for (const auto& [name, reason] : valid_but_refused) {
    EXPECT_TRUE(seen.contains(name)) << name << " is missing from the suite";
  }
}

}  // namespace
}  // namespace veloran
