// Unsigned 128-bit integers, for exact products of stakes and the reduction of digests.
#pragma once

namespace veloran::protocol {

// A compiler extension, so marked: pedantic builds accept it without a warning.
__extension__ typedef unsigned __int128 u128;

}  // namespace veloran::protocol
