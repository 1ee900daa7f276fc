#include "crypto/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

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

// Decodes a text whose length is a multiple of four.
Result<std::string> decode(std::string_view text) {
  if (text.empty()) return std::string();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  std::string out(groups * 3, '\0');
  char* o = out.data();
  std::size_t g = 0;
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
