// Parts of the node's full status that are worked out from the state alone.
#pragma once

#include <cstdint>

#include "lib/json/value.h"
#include "protocol/state.h"

namespace veloran::replica {

// {"stage", "threshold", "available", "last", "proposed"} at `round` and wall-clock
// second `now`: the stages capped at 3 on "ZT-mesh-v4" and at 1 elsewhere;
// `pending_block` is the round engine's block of the current round (null when none),
// "proposed" whether its action carries payments.
json::Value recovery_status(const protocol::State& state, std::uint64_t round, const json::Value* pending_block,
                            std::uint64_t now);

// {"burned", "lastHeight", "lastTime", "delay", "threshold"}: the leak's bookkeeping,
// the delay before the next leak (384 s right after a leak block, else 1920 s) and the
// stake a leak needs (three fifths of the weight, rounded up).
json::Value leak_status(const protocol::State& state);

}  // namespace veloran::replica
