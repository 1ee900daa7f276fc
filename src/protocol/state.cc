#include "protocol/state.h"

#include "protocol/votes/vote_cache.h"

namespace veloran::protocol {

State::State()
    : payment_cache(std::make_shared<payments::PaymentCache>()),
      vote_cache(std::make_shared<votes::VoteCache>()) {}

Result<State> State::next_state(std::uint64_t block_time) const {
  if (block_time > max_time || block_time < time) return fail("time");
  State next(*this);
  next.height += 1;
  next.time = block_time;
  // Votes of a new height are never in the old cache.
  next.vote_cache = std::make_shared<votes::VoteCache>();
  return next;
}

bool operator==(const State& a, const State& b) {
  return a.protocol == b.protocol && a.chain == b.chain && a.testnet == b.testnet && a.tip == b.tip &&
         a.height == b.height && a.epoch == b.epoch && a.time == b.time && a.genesis_time == b.genesis_time &&
         a.faucet == b.faucet && a.reserve == b.reserve && a.supply == b.supply && a.validators == b.validators &&
         a.accounts == b.accounts && a.exiting == b.exiting && a.redeemed == b.redeemed &&
         a.reserved == b.reserved && a.activity == b.activity && a.candidates == b.candidates &&
         a.registry_period == b.registry_period && a.admission_credit == b.admission_credit &&
         a.challenge == b.challenge && a.challenge_tip == b.challenge_tip && a.burned == b.burned &&
         a.last_leak_time == b.last_leak_time && a.last_leak_height == b.last_leak_height &&
         a.scores == b.scores && a.frame_budget == b.frame_budget && a.key_components == b.key_components;
}

}  // namespace veloran::protocol
