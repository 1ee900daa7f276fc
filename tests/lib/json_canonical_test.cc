/*
 * Pins down the canonical text of a JSON value byte by byte: sorted keys, no white space, and
 * escapes that keep the output in ASCII. Small cases compare against literal texts, while longer
 * ones build the expected text beside the value to reach word and buffer boundaries. Further tests
 * cover the length bound, the stop on invalid UTF-8, and the way back through the strict reader,
 * which must give an equal value and the same text.
 */
#include "lib/json/canonical.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib/json/reader.h"
#include "lib/json/value.h"

namespace veloran {
namespace {

using json::Array;
using json::Object;
using json::Value;

// A value and the exact text it must produce; the name identifies the case in a failure.
struct Case {
  const char* name;
  Value value;
  std::string expected;
};

TEST(Canonical, WritesTheOneByteForm) {
  // Keys are ordered by their raw UTF-8 bytes, not by their escaped form: B (0x42), a (0x61), aa,
  // then e-acute (0xC3 0xA9). Sorted by the escaped text, the backslash (0x5C) would put e-acute
  // before a.
  const std::vector<Case> cases = {
      {"keys sorted, compact", Object{{"b", 1}, {"a", Array{true, nullptr, -5}}}, R"({"a":[true,null,-5],"b":1})"},
      {"raw key bytes order", Object{{"a", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"aa", 4}},
       R"({"B":2,"a":1,"aa":4,"\u00e9":3})"},
      {"key starting with e-acute after z", Object{{"z", 1}, {"\xC3\xA9", 2}}, R"({"z":1,"\u00e9":2})"},
      {"short escapes", Value("\n\t\x01\"\\\b\f\r"), R"("\n\t\u0001\"\\\b\f\r")"},
      {"other controls as \\u00xx", Value(std::string("\x00\x1f\x0b", 3)), R"("\u0000\u001f\u000b")"},
      {"solidus kept", Value("a/b"), R"("a/b")"},
      {"DEL", Value("\x7f"), R"("\u007f")"},
      {"U+00FF", Value("\xC3\xBF"), R"("\u00ff")"},
      {"U+FFFF", Value("\xEF\xBF\xBF"), R"("\uffff")"},
      {"U+1F600 as surrogate pair", Value("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")"},
      {"U+10FFFF", Value("\xF4\x8F\xBF\xBF"), R"("\udbff\udfff")"},
      {"non-ASCII beside escapes", Value("\xC3\xA9\n\"x\x7f"), R"("\u00e9\n\"x\u007f")"},
      {"zero", Value(0), "0"},
      {"u64 max", Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"i64 min", Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"minus one", Value(-1), "-1"},
      {"literals", Array{nullptr, true, false}, "[null,true,false]"},
      {"empty containers", Array{Array{}, Object{}, ""}, R"([[],{},""])"},
      {"nested objects", Object{{"x", Object{{"d", Array{Object{{"q", 1}, {"p", 2}}}}, {"c", nullptr}}}},
       R"({"x":{"c":null,"d":[{"p":2,"q":1}]}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical(c.value), c.expected) << c.name;
  }
}

// Text runs are scanned a word at a time; a byte to escape must be found at any offset.
TEST(Canonical, EscapesAtEveryOffsetOfALongText) {
  // Each pair holds the raw bytes and their escape. The last ones take two and four bytes, so they
  // can also straddle a word boundary.
  const std::vector<std::pair<std::string, std::string>> specials = {
      {"\n", "\\n"}, {"\"", "\\\""}, {"\\", "\\\\"}, {"\x1f", "\\u001f"},
      {"\x7f", "\\u007f"}, {"\xC3\xA9", "\\u00e9"}, {"\xF0\x9F\x98\x80", "\\ud83d\\ude00"},
  };
  // Long enough to span several machine words, so the special byte meets each position within a
  // word.
  constexpr std::size_t length = 40;
  for (const auto& [raw, escaped] : specials) {
    for (std::size_t offset = 0; offset < length; ++offset) {
      const std::string before(offset, 'a');
      // Plain text follows as well, so the scan must resume after the escape; before and after
      // together keep 40 bytes.
      const std::string after(length - offset, 'b');
      EXPECT_EQ(canonical(Value(before + raw + after)), "\"" + before + escaped + after + "\"")
          << "escape " << escaped << " at offset " << offset;
    }
  }
}

// Past the first buffer the writer sizes for the whole value assuming no escapes;
// escapes and non-ASCII texts must still come out whole.
TEST(Canonical, WritesValuesLargerThanTheFirstBuffer) {
  std::string controls_escaped;
  std::string accents_escaped;
  std::string accents;
  // Every control byte grows sixfold: 1000 bytes become 6000.
  for (int i = 0; i < 1000; ++i) controls_escaped += "\\u0001";
  // Each accent is two bytes raw and six escaped, so 600 bytes become 1800.
  for (int i = 0; i < 300; ++i) {
    accents += "\xC3\xA9";
    accents_escaped += "\\u00e9";
  }
  const std::string plain(5000, 'x');
  // The long plain text appears before the escapes and again as key and value after them, so bytes
  // lost or repeated when the buffer grows would show on either side.
  const Value value = Array{plain, std::string(1000, '\x01'), accents, Object{{plain, plain}}};
  EXPECT_EQ(canonical(value), "[\"" + plain + "\",\"" + controls_escaped + "\",\"" + accents_escaped + "\",{\"" +
                                  plain + "\":\"" + plain + "\"}]");
}

TEST(Canonical, IsAlwaysAscii) {
  const Value value = Object{{"\xE2\x82\xAC", Array{"\xF0\x90\x8D\x88", "\x7f\x7f", std::string(100, 'x') + "\xC2\x80"}}};
  const std::string text = canonical(value);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The limit is 0x7F and not 0x80 because DEL is escaped too. The cast matters where char is
    // signed: a byte from 0x80 up would be negative and pass.
    ASSERT_LT(static_cast<unsigned char>(text[i]), 0x7F) << "byte " << i << " of " << text;
  }
}

// The bound holds at the exact length, counted after escapes.
TEST(Canonical, WithinABound) {
  const Value plain(std::string(8, 'x'));       // "xxxxxxxx": 10 bytes
  const Value escaped(std::string(4, '\x01'));  // 4 x \u0001: 26 bytes, 6 without escapes
  EXPECT_EQ(canonical_within(plain, 10), canonical(plain));
  EXPECT_EQ(canonical_within(plain, 9), std::nullopt);
  EXPECT_EQ(canonical_within(escaped, 26), canonical(escaped));
  EXPECT_EQ(canonical_within(escaped, 25), std::nullopt);
  // Two texts of 10 bytes fill the bound of 20 alone; the brackets and the comma make it 23, so
  // they must be counted too.
  EXPECT_EQ(canonical_within(Array{plain, plain}, 20), std::nullopt);
}

// A text that is not UTF-8 has no canonical form; signing a lossy stand-in would be worse.
TEST(CanonicalDeathTest, StopsOnTextThatIsNotUtf8) {
  // In order: a byte that UTF-8 never uses, a lead byte without its continuation, an overlong
  // slash, a surrogate, a code point above U+10FFFF, and a stray continuation byte after valid
  // text.
  const std::vector<std::string> invalid = {"\xff", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\x80"};
  for (const std::string& text : invalid) {
    EXPECT_DEATH(canonical(Value(text)), "JSON value") << "text of " << text.size() << " bytes";
  }
}

// canonical(read(canonical(v))) == canonical(v), and the value read back equals v.
TEST(Canonical, RoundTripsThroughTheStrictReader) {
  // The empty array is level 1 and each of the 126 turns wraps it once more.
  Value deep = Array{};
  for (int i = 0; i < 126; ++i) deep = Array{std::move(deep)};  // 127 levels: the reader's maximum
  const std::vector<std::pair<const char*, Value>> values = {
      {"scalars", Array{nullptr, true, false, 0, std::numeric_limits<std::uint64_t>::max(),
                        std::numeric_limits<std::int64_t>::min(), -1, ""}},
      {"controls and quotes", Value(std::string("\x00\x01\x1f\"\\/\b\f\n\r\t", 11))},
      {"non-ASCII keys and texts",
       Object{{"\xC3\xA9", "\xF0\x9F\x98\x80"}, {"z", "\x7f\xEF\xBF\xBF"}, {"", Object{}}}},
      {"record-like", Object{{"block", Object{{"height", 7}, {"parent", std::string(128, 'a')}}},
                             {"round", 3},
                             {"prepare", Object{{std::string(128, 'b'), std::string(500, '+')}}}}},
      {"deep nesting", deep},
  };
  for (const auto& [name, value] : values) {
    const std::string text = canonical(value);
    const Result<Value> read = Unique::read(text);
    // Dereferencing a failed Result stops the program, so the test must leave here if the read
    // failed.
    ASSERT_TRUE(read.ok()) << name << ": " << read.error().message();
    EXPECT_EQ(*read, value) << name;
    // Equal values alone would not show that the text is stable, so it is written again and
    // compared.
    EXPECT_EQ(canonical(*read), text) << name;
  }
}

}  // namespace
}  // namespace veloran
