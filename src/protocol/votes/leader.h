// The stake-weighted draw behind every round leader and branch slot leader.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/error.h"
#include "lib/limits.h"

namespace veloran::protocol::votes {

// A number uniformly distributed in [0, total), drawn from the SHA3-512 digest of the
// signing message of [seed, height, round, attempt] under "leader-v2". A pure function
// of its inputs; it allocates only the message.
// Errors, tested in this order: "identifier" (seed not 128 digits 0-9, a-f),
// "leader input" (height outside 1 ... 10^15, total 0 or above 10^15, round above
// max_round), "leader ticket" (every attempt rejected; never seen in practice).
Result<std::uint64_t> leader_ticket(std::string_view seed, std::uint64_t height, std::uint64_t round,
                                    std::uint64_t total);

}  // namespace veloran::protocol::votes
