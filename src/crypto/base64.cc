#include "crypto/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veloran::crypto {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: half the table look-ups of one per 6 bits.
constexpr std::array<std::array<char, 2>, 4096> pair_table = [] {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return table;
}();

// Decoding tables hold each symbol's 6 bits already shifted to its place in a 24-bit
// group; anything outside the alphabet sets bit 24 so that one test per group finds it.
constexpr std::uint32_t invalid = 0x01000000;

using DecodeTable = std::array<std::uint32_t, 256>;

constexpr DecodeTable decode_table(int shift) {
  DecodeTable table{};
  for (auto& entry : table) entry = invalid;
  for (std::uint32_t v = 0; v < 64; ++v) table[static_cast<unsigned char>(alphabet[v])] = v << shift;
  return table;
}

constexpr DecodeTable d0 = decode_table(18), d1 = decode_table(12), d2 = decode_table(6), d3 = decode_table(0);

std::uint32_t group(const unsigned char* s) { return d0[s[0]] | d1[s[1]] | d2[s[2]] | d3[s[3]]; }

void put3(char* out, std::uint32_t bits) {
  out[0] = static_cast<char>(bits >> 16);
  out[1] = static_cast<char>(bits >> 8);
  out[2] = static_cast<char>(bits);
}

// The error for the first character of a group that is not in the alphabet.
Error symbol_error(const unsigned char* s) {
  for (int i = 0; i < 4; ++i) {
    if (d3[s[i]] != invalid) continue;
    return fail(s[i] == '=' ? "invalid padding" : "invalid base64 symbol");
  }
  return fail("invalid base64 symbol");  // not reached: callers pass a group that failed
}

// The final group: "xxxx", "xxx=" or "xx==", with the unused bits of the last symbol zero.
Result<std::size_t> decode_last(const unsigned char* s, char* out) {
  const bool one_pad = s[3] == '=';
  const bool two_pad = one_pad && s[2] == '=';
  if (!one_pad) {
    const std::uint32_t bits = group(s);
    if (bits & invalid) return symbol_error(s);
    put3(out, bits);
    return std::size_t{3};
  }
  const unsigned char data[4] = {s[0], s[1], two_pad ? static_cast<unsigned char>('A') : s[2], 'A'};
  const std::uint32_t bits = group(data);
  if (bits & invalid) return symbol_error(data);
  if (two_pad) {
    if (bits & 0x00ffff) return fail("invalid last symbol");
    out[0] = static_cast<char>(bits >> 16);
    return std::size_t{1};
  }
  if (bits & 0x0000ff) return fail("invalid last symbol");
  out[0] = static_cast<char>(bits >> 16);
  out[1] = static_cast<char>(bits >> 8);
  return std::size_t{2};
}

#if defined(__x86_64__)
// Eight groups at a time with AVX2, from the first of `groups` groups for as long as all
// their symbols are in the alphabet; returns the first group not decoded. It never
// decides an error: the one-group code goes on from there and sees the same characters.
__attribute__((target("avx2"))) std::size_t decode_wide(const unsigned char* s, char* out, std::size_t groups) {
  // A symbol is invalid when the bits its low nibble lists meet the class of its high
  // nibble: 2x ('+' '/'), 3x (digits), 4x and 6x (letters from 1), 5x and 7x (letters
  // up to 10), and every other high nibble.
  const __m256i low_invalid = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a,
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i high_class = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a symbol to get its value, by high nibble; '/' (0x2f) looks up row 1.
  const __m256i offsets = _mm256_setr_epi8(
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  // The three bytes of each 32-bit group, most significant first, then the two lanes'
  // twelve bytes side by side.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    const __m256i symbols = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * g));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(symbols, 4), nibble);
    const __m256i low = _mm256_and_si256(symbols, nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(low_invalid, low), _mm256_shuffle_epi8(high_class, high));
    if (!_mm256_testz_si256(bad, bad)) break;
    const __m256i row = _mm256_add_epi8(high, _mm256_cmpeq_epi8(symbols, slash));
    const __m256i values = _mm256_add_epi8(symbols, _mm256_shuffle_epi8(offsets, row));
    // a, b, c, d -> a * 64 + b and c * 64 + d -> the 24 bits of the group.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order), lanes);
    char* o = out + 3 * g;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(packed, 1));
  }
  return g;
}

bool has_avx2() {
  static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return supported;
}
#endif

// Decodes a text whose length is a multiple of four.
Result<std::string> decode(std::string_view text) {
  if (text.empty()) return std::string();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  std::string out(groups * 3, '\0');
  char* o = out.data();
  std::size_t g = 0;
#if defined(__x86_64__)
  // The last group, which may hold padding, is always left to decode_last.
  if (has_avx2()) g = decode_wide(s, o, groups - 1);
#endif
  // Four groups per round with one validity test; the failing group is found afterwards.
  for (; g + 4 < groups; g += 4) {
    const std::uint32_t a = group(s + 4 * g), b = group(s + 4 * g + 4), c = group(s + 4 * g + 8),
                        d = group(s + 4 * g + 12);
    if ((a | b | c | d) & invalid) break;
    put3(o + 3 * g, a);
    put3(o + 3 * g + 3, b);
    put3(o + 3 * g + 6, c);
    put3(o + 3 * g + 9, d);
  }
  for (; g + 1 < groups; ++g) {
    const std::uint32_t bits = group(s + 4 * g);
    if (bits & invalid) return symbol_error(s + 4 * g);
    put3(o + 3 * g, bits);
  }
  VL_ASSIGN(const std::size_t last, decode_last(s + 4 * g, o + 3 * g));
  out.resize(3 * g + last);
  return out;
}

}  // namespace

std::string b64(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  std::string out((whole + (rest != 0)) * 4, '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < whole; ++i, s += 3, o += 4) {
    const std::uint32_t bits = (std::uint32_t{s[0]} << 16) | (std::uint32_t{s[1]} << 8) | s[2];
    std::memcpy(o, pair_table[bits >> 12].data(), 2);
    std::memcpy(o + 2, pair_table[bits & 0xfff].data(), 2);
  }
  if (rest != 0) {
    const std::uint32_t bits = (std::uint32_t{s[0]} << 16) | (rest == 2 ? std::uint32_t{s[1]} << 8 : 0);
    o[0] = alphabet[bits >> 18];
    o[1] = alphabet[(bits >> 12) & 63];
    o[2] = rest == 2 ? alphabet[(bits >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

Result<std::string> un64(std::string_view text, std::size_t n) {
  const std::size_t groups = n / 3 + (n % 3 != 0);
  if (text.size() % 4 != 0 || text.size() / 4 != groups) return fail("encoding");
  VL_ASSIGN(std::string bytes, decode(text));
  if (bytes.size() != n) return fail("encoding");
  return bytes;
}

Result<std::string> un64_any(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  return decode(text);
}

}  // namespace veloran::crypto
