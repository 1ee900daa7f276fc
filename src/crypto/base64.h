// Standard padded base64 (RFC 4648), canonical form only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace veloran::crypto {

// Always padded; 4 * ceil(n / 3) characters.
std::string b64(std::string_view bytes);

// Exactly `n` bytes from a text of exactly 4 * ceil(n / 3) characters ("encoding"
// otherwise). Refuses characters outside the alphabet ("invalid base64 symbol"), padding
// anywhere but at the end or of the wrong count ("invalid padding") and non-zero unused
// bits in the last character ("invalid last symbol"), so every byte string has one
// accepted text. The first offending character decides the error.
Result<std::string> un64(std::string_view text, std::size_t n);

// Decodes canonical padded base64 of any length: the errors of un64, and "invalid base64
// length" for a text whose length is not a multiple of four.
Result<std::string> un64_any(std::string_view text);

}  // namespace veloran::crypto
