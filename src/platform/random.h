// The operating system's random source.
#pragma once

#include <cstddef>

#include "lib/error.h"

namespace veloran::platform {

// Fills the buffer from getrandom; a failure of the source is an error (never a
// weaker fallback).
Status fill_random(char* data, std::size_t size);

}  // namespace veloran::platform
