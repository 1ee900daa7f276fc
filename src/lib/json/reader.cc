/*
 * Turns JSON text into a json::Value in one forward pass, taking integers as the only numbers.
 * loads() checks the size and hands over to Unique::read, which runs a Parser made for that one
 * text. The Parser keeps one cursor that its functions move past what they consume; value() picks
 * a function by the first character, and arrays and objects call value() again for their contents.
 * The first failure stores a position and a reason, and its false travels up to document(), which
 * turns the two into a line and column.
 */
#include "lib/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/json/utf8.h"

namespace veloran {
namespace {

using json::detail::any_special_in_text;
using json::detail::load8;

// One level per open array or object: 127 may be open at once, the 128th fails.
constexpr int depth_budget = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The argument is not checked here: unicode_escape() has ruled out surrogates and cannot produce
// more than U+10FFFF. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | (code_point >> 6)),
                           static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, 2);
  } else if (code_point < 0x10000) {
    const char bytes[3] = {static_cast<char>(0xE0 | (code_point >> 12)),
                           static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[4] = {static_cast<char>(0xF0 | (code_point >> 18)),
                           static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (code_point & 0x3F))};
    out.append(bytes, 4);
  }
}

// For a valid JSON number that no double can hold: whether it went to infinity rather
// than to zero. The two ranges lie hundreds of decimal orders apart, so the order of the
// first significant digit decides.
bool beyond_double_max(std::string_view number) {
  std::size_t i = number.front() == '-' ? 1 : 0;
  std::int64_t integer_digits = 0;
  std::int64_t digit_index = 0;
  std::int64_t first_significant = -1;
  for (bool in_fraction = false; i < number.size(); ++i) {
    const char c = number[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (!is_digit(c)) break;
    if (!in_fraction) ++integer_digits;
    if (c != '0' && first_significant < 0) first_significant = digit_index;
    ++digit_index;
  }
  std::int64_t exponent = 0;
  if (i < number.size()) {  // at 'e' or 'E'
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '-' || number[i] == '+') ++i;
    constexpr std::int64_t saturation = std::int64_t{1} << 40;  // far beyond any double
    // Stopping at the bound keeps the multiplication from overflowing, however many exponent
    // digits follow.
    for (; i < number.size() && exponent < saturation; ++i) exponent = exponent * 10 + (number[i] - '0');
    if (negative) exponent = -exponent;
  }
  if (first_significant < 0) return false;  // zero always fits
  // The decimal order of the first significant digit: 12e400 gives 2 - 1 - 0 + 400 = 401, so
  // infinity; 0.05e-400 gives 1 - 1 - 2 - 400 = -402, so zero.
  return integer_digits - 1 - first_significant + exponent > 0;
}

// Names a refused number as the floating-point value it would be.
std::string not_an_integer(std::string_view number) {
  std::string shown;
  double value = 0;
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars reports overflow and underflow alike and leaves `value` unchanged, so the text
  // itself has to tell which it was.
  if (parsed.ec == std::errc::result_out_of_range) {
    if (number.front() == '-') shown.push_back('-');
    shown += beyond_double_max(number) ? "inf" : "0.0";
  } else {
    char digits[32];
    char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    shown.assign(digits, end);
    // A whole double prints without a point: 1e2 comes out as 100 and is shown as 100.0.
    if (shown.find_first_of(".e") == std::string::npos) shown += ".0";
  }
  return "invalid type: floating point `" + shown + "`, expected " + std::string(Strict);
}

// Recursive descent over the bytes, at most depth_budget - 1 levels deep. Each parsing
// function returns false after recording the first error; nothing is read past `end_`.
class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<json::Value> document() {
    json::Value result;
    skip_space();
    if (!value(result)) return error();
    skip_space();
    // value() stops right behind one value, so `1 2` fails here, at the 2.
    if (p_ != end_) {
      fail(p_, "trailing characters");
      return error();
    }
    return result;
  }

 private:
  // The caller has skipped white space.
  bool value(json::Value& out) {
    if (p_ == end_) return fail(p_, "EOF while parsing a value");
    switch (*p_) {
      case '{':
        return object(out);
      case '[':
        return array(out);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = json::Value(std::move(text));
        return true;
      }
      case 't':
        return literal("true", true, out);
      case 'f':
        return literal("false", false, out);
      case 'n':
        return literal("null", nullptr, out);
      default:
        if (*p_ == '-' || is_digit(*p_)) return number(out);
        return fail(p_, "expected value");
    }
  }

  // Compares byte by byte so that the error position is exact: `trux` fails at the x, `tru` at the
  // end of the text. What follows the word is left to the caller.
  bool literal(std::string_view word, json::Value meaning, json::Value& out) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (p_ + i == end_) return fail(end_, "EOF while parsing a value");
      if (p_[i] != word[i]) return fail(p_ + i, "invalid literal");
    }
    p_ += word.size();
    out = std::move(meaning);
    return true;
  }

  // The counter starts at 128 and must stay above zero: the 127th open container leaves 1, the
  // next one fails. array() and object() give the level back when they close, so siblings do not
  // add up. After a failure the count no longer matters, because parsing ends.
  bool open_container() {
    if (--depth_left_ == 0) return fail(p_, "recursion limit exceeded");
    ++p_;
    skip_space();
    return true;
  }

  bool array(json::Value& out) {
    if (!open_container()) return false;
    json::Array elements;
    if (p_ != end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_) return fail(p_, "EOF while parsing a list");
        if (!value(elements.emplace_back())) return false;
        skip_space();
        if (p_ == end_) return fail(p_, "EOF while parsing a list");
        if (*p_ == ']') {
          ++p_;
          break;
        }
        if (*p_ != ',') return fail(p_, "expected `,` or `]`");
        ++p_;
        skip_space();
        // Without this check value() would answer "expected value" for the bracket. At the end of
        // the text the head of the loop reports the error instead.
        if (p_ != end_ && *p_ == ']') return fail(p_, "trailing comma");
      }
    }
    ++depth_left_;
    out = json::Value(std::move(elements));
    return true;
  }

  bool object(json::Value& out) {
    if (!open_container()) return false;
    // Keys usually arrive in ascending order (canonical input) and are appended; the
    // first key out of order moves the members into a tree, so adversarial order costs
    // O(n log n) rather than a sorted insert per member.
    std::vector<json::Object::Member> members;
    std::map<std::string, json::Value, std::less<>> unordered;
    // While this holds, the members are in `members`; once it turns false it stays so for this
    // object, and they are in `unordered`.
    bool in_order = true;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_) return fail(p_, "EOF while parsing an object");
        if (*p_ != '"') return fail(p_, "key must be a string");
        std::string key;
        if (!string(key)) return false;
        const char* const key_end = p_ - 1;
        // A duplicate is refused before its value is read.
        json::Value* slot = nullptr;
        if (in_order) {
          // While order holds, comparing with the last key is enough: a greater key cannot be
          // among the earlier ones.
          if (members.empty() || members.back().first < key) {
            slot = &members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                                         std::forward_as_tuple())
                        .second;
          } else if (members.back().first == key) {
            return fail(key_end, "duplicate key");
          } else {
            in_order = false;
            // These members are already ascending, so the hint at the end makes each insertion
            // cheap. The new key goes in through try_emplace below, which also catches a repeat
            // from further back, as in the keys a, c, a.
            for (auto& member : members) {
              unordered.emplace_hint(unordered.end(), std::move(member.first), std::move(member.second));
            }
            members.clear();
          }
        }
        if (!in_order) {
          auto [position, inserted] = unordered.try_emplace(std::move(key));
          if (!inserted) return fail(key_end, "duplicate key");
          slot = &position->second;
        }
        skip_space();
        if (p_ == end_) return fail(p_, "EOF while parsing an object");
        if (*p_ != ':') return fail(p_, "expected `:`");
        ++p_;
        skip_space();
        if (p_ == end_) return fail(p_, "EOF while parsing an object");
        // Fills the stored null in place. Nested objects use containers of their own, so nothing
        // moves this slot during the call.
        if (!value(*slot)) return false;
        skip_space();
        if (p_ == end_) return fail(p_, "EOF while parsing an object");
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') return fail(p_, "expected `,` or `}`");
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == '}') return fail(p_, "trailing comma");
      }
    }
    ++depth_left_;
    if (!in_order) {
      members.reserve(unordered.size());
      while (!unordered.empty()) {
        // Taking nodes from the front yields the ascending keys that from_sorted() needs, and an
        // extracted node lets its key be moved, which the map holds as const.
        auto node = unordered.extract(unordered.begin());
        members.emplace_back(std::move(node.key()), std::move(node.mapped()));
      }
    }
    out = json::Value(json::Object::from_sorted(std::move(members)));
    return true;
  }

  // At the opening quotation mark; leaves `p_` after the closing one.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;  // start of the bytes not yet copied to `out`
    for (;;) {
      while (end_ - p_ >= 8 && !any_special_in_text(load8(p_))) p_ += 8;
      // The loop above loads eight bytes only when that many remain; the tail of the text, and a
      // block with a special byte in it, are handled here one character at a time.
      if (p_ == end_) return fail(p_, "EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        // The plain bytes before the backslash go out first, so that the decoded character lands
        // behind them. escape() leaves `p_` after the sequence, where the next run starts.
        out.append(run, p_);
        if (!escape(out)) return false;
        run = p_;
      } else if (c < 0x20) {
        return fail(p_, "control character in string");
      } else if (c >= 0x80) {
        char32_t code_point;
        const int length = json::detail::decode_utf8(reinterpret_cast<const unsigned char*>(p_),
                                                     reinterpret_cast<const unsigned char*>(end_), code_point);
        if (length == 0) return fail(p_, "invalid unicode code point");
        // A valid sequence stays in the run and is copied with it unchanged.
        p_ += length;
      } else {
        ++p_;
      }
    }
  }

  // At a backslash inside a text.
  bool escape(std::string& out) {
    if (end_ - p_ < 2) return fail(end_, "EOF while parsing a string");
    char plain;
    switch (p_[1]) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': return unicode_escape(out);
      default: return fail(p_ + 1, "invalid escape");
    }
    out.push_back(plain);
    p_ += 2;
    return true;
  }

  // At the backslash of \uXXXX; joins a surrogate pair.
  bool unicode_escape(std::string& out) {
    unsigned unit;
    if (!hex4(p_ + 2, unit)) return false;
    p_ += 6;
    char32_t code_point = unit;
    // `p_` is already past the escape, so this points at its last hex digit. A trailing half is
    // accepted only below, directly after a leading one.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(p_ - 1, "lone trailing surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (p_ == end_) return fail(end_, "EOF while parsing a string");
      if (*p_ != '\\') return fail(p_, "lone leading surrogate in hex escape");
      if (end_ - p_ < 2) return fail(end_, "EOF while parsing a string");
      if (p_[1] != 'u') return fail(p_, "lone leading surrogate in hex escape");
      unsigned low;
      if (!hex4(p_ + 2, low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(p_ + 5, "lone leading surrogate in hex escape");
      p_ += 6;
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code_point);
    return true;
  }

  // Tests for the end before each digit, since callers do not make sure that four bytes remain.
  // `p_` is left for the caller to advance.
  bool hex4(const char* at, unsigned& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i, ++at) {
      if (at >= end_) return fail(end_, "EOF while parsing a string");
      const char c = *at;
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return fail(at, "invalid escape");
      }
      unit = unit * 16 + digit;
    }
    return true;
  }

  // At a minus sign or a digit.
  bool number(json::Value& out) {
    const char* const start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail(p_, "invalid number");
    std::uint64_t magnitude = 0;
    bool fits = true;
    // A leading zero must stand alone in the integer part: 0 passes, 01 fails at the 1.
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fail(p_, "invalid number");
    } else {
      for (; p_ != end_ && is_digit(*p_); ++p_) {
        const unsigned digit = *p_ - '0';
        // Tests before multiplying whether the digit still fits: after 1844674407370955161 a 5
        // reaches the 64-bit maximum and a 6 is too much. Scanning goes on either way, so that the
        // error covers the whole number.
        if (!fits || magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          fits = false;
        } else {
          magnitude = magnitude * 10 + digit;
        }
      }
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail(p_, "invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail(p_, "invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    // The notation decides, not the value: 1e2 is refused although it is whole.
    if (integer && fits) {
      if (!negative) {
        out = json::Value(magnitude);
        return true;
      }
      // -0 is refused: the value model has no negative zero.
      if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
        // Negating as unsigned avoids signed overflow at the lower limit: 0 - 2^63 wraps to 2^63,
        // which the cast turns into the smallest int64_t.
        out = json::Value(static_cast<std::int64_t>(0 - magnitude));
        return true;
      }
    }
    // `p_` stands behind the number, so the error points at its last character.
    return fail(p_ - 1, not_an_integer(std::string_view(start, p_ - start)));
  }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // Returns false so that callers can record and leave in one statement. `at` must lie within the
  // text or at its end, because error() scans up to it.
  bool fail(const char* at, std::string reason) {
    error_at_ = at;
    error_ = std::move(reason);
    return false;
  }

  Error error() const {
    const std::size_t line = 1 + std::count(begin_, error_at_, '\n');
    const char* line_start = error_at_;
    while (line_start != begin_ && line_start[-1] != '\n') --line_start;
    const std::size_t column = 1 + (error_at_ - line_start);
    // Qualified because the member fail() hides the namespace's function of that name.
    return veloran::fail(error_ + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  int depth_left_ = depth_budget;
  const char* error_at_ = nullptr;
  std::string error_;
};

}  // namespace

Result<json::Value> Unique::read(std::string_view text) { return Parser(text).document(); }

Result<json::Value> loads(std::string_view bytes, std::size_t limit) {
  // A text of exactly `limit` bytes is still parsed. This error carries no line and column.
  if (bytes.size() > limit) return fail("oversize");
  return Unique::read(bytes);
}

}  // namespace veloran
