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
// otherwise). Refuses characters outside the alphabet, misplaced padding and non-zero
// unused bits with the decoder's own error, so every byte string has one accepted text.
Result<std::string> un64(std::string_view text, std::size_t n);

// Decodes canonical padded base64 of any length (decoder errors as in un64).
Result<std::string> un64_any(std::string_view text);

}  // namespace veloran::crypto
