// The node's index of committed blocks: the light service with its account tracking,
// who signed what last, and whether the next block should follow at once. Kept in
// memory only: the node rebuilds it at start by tracking every stored block again.
//
// Error words of track, in the order checked: light::Light::track's, "commit".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "light/light.h"
#include "protocol/state.h"

namespace veloran::replica {

struct Index {
  explicit Index(Clock clock) : light(std::move(clock)) {}

  // Takes in a committed (or replayed) record; `state` is the state after its block.
  // What the light service recorded before an error stays; nothing else changes then.
  Status track(const protocol::State& state, const json::Value& record);
  // track() with the light footprint of the record's action worked out already.
  Status track(const protocol::State& state, const json::Value& record, light::Footprint footprint);

  light::Light light;
  // Validator -> height of the latest committed block whose commit certificate (or
  // whose commit voters seen by the local round engine) held it.
  std::map<std::string, std::uint64_t, std::less<>> last_votes;
  std::vector<std::string> last_signers;  // commit signers of the latest record, ascending
  // The latest record changed the rules or the validator set, so the next block is
  // proposed without waiting for the block interval.
  bool follow_up = false;
};

}  // namespace veloran::replica
