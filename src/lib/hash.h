// SHA3-512 (FIPS 202) through libcrypto.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace veloran {

using Sha3Digest = std::array<unsigned char, 64>;

// Digest of the concatenation of the parts, without joining them first.
Sha3Digest sha3_512(std::initializer_list<std::string_view> parts);
inline Sha3Digest sha3_512(std::string_view bytes) { return sha3_512({bytes}); }

// 128 lowercase hexadecimal digits of sha3_512.
std::string sha3_512_hex(std::initializer_list<std::string_view> parts);
inline std::string sha3_512_hex(std::string_view bytes) { return sha3_512_hex({bytes}); }

}  // namespace veloran
