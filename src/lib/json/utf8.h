// Byte-level helpers shared by the canonical writer and the strict reader: UTF-8
// decoding and word-at-a-time scans over runs of plain ASCII. Private to lib/json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace veloran::json::detail {

inline constexpr std::uint64_t ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t highs = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// Nonzero when some byte of `word` is below `n` (n <= 128). Exact as a yes/no answer.
inline constexpr std::uint64_t any_below(std::uint64_t word, unsigned char n) {
  return (word - ones * n) & ~word & highs;
}

// Nonzero when some byte of `word` equals `c`.
inline constexpr std::uint64_t any_equal(std::uint64_t word, unsigned char c) {
  return any_below(word ^ (ones * c), 1);
}

// Nonzero when some byte of `word` is 0x7F or above. The addition carries into the
// next byte only from a byte that already has its high bit set.
inline constexpr std::uint64_t any_from_7f(std::uint64_t word) {
  return (word | (word + ones)) & highs;
}

// Bytes a JSON text may hold unescaped and that need no further look: printable ASCII
// other than the quotation mark and the backslash (0x7F included).
inline constexpr std::uint64_t any_special_in_text(std::uint64_t word) {
  return any_below(word, 0x20) | any_equal(word, '"') | any_equal(word, '\\') | (word & highs);
}

// Decodes one UTF-8 sequence of a scalar value starting at `p` (p < end). Returns its
// length (1 to 4) and stores the code point, or returns 0 for an invalid or truncated
// sequence: overlong forms, surrogates and values above U+10FFFF are invalid.
inline int decode_utf8(const unsigned char* p, const unsigned char* end, char32_t& code_point) {
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  int length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (end - p < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  code_point = (code_point << 6) | (p[1] & 0x3F);
  for (int i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (p[i] & 0x3F);
  }
  return length;
}

}  // namespace veloran::json::detail
