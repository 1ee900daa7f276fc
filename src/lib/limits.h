// Bounds on the numbers that the ledger and the messages about it carry, shared by the
// wire checks and the ledger rules.
#pragma once

#include <cstdint>

namespace veloran {

// Largest round within a height (2^31 - 1). It also bounds the rounds a peer can make a
// node work on.
inline constexpr std::uint64_t max_round = 2147483647;

// Largest amount, stake, supply, nonce, height or period (10^15).
inline constexpr std::uint64_t max_number = 1000000000000000;

}  // namespace veloran
