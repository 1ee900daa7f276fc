#include "protocol/state.h"

#include "protocol/votes/vote_cache.h"

namespace veloran::protocol {

// Here, where the vote cache's type is complete.
State::State() = default;

Result<State> State::next_state(std::uint64_t block_time) const {
  if (block_time > max_time || block_time < time) return fail("time");
  State next(*this);
  next.height += 1;
  next.time = block_time;
  // Votes of a new height are never in the old cache.
  next.vote_cache = SharedCache<votes::VoteCache>();
  next.block_cache = SharedCache<BlockCache>();
  return next;
}

}  // namespace veloran::protocol
