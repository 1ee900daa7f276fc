// Ledger states for the collector's tests, built field by field: validators and
// candidates under the shared test keys, an open readiness challenge or an activity
// window. Each call builds a fresh state, so nodes of one test never share caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "lib/hash.h"
#include "protocol/state.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::responses::testing {

using veloran::testing::hex_id;
using veloran::testing::key_text;
using veloran::testing::test_key;

inline constexpr std::uint64_t genesis_time = 1000000;
// The readiness challenge of period 1 opens with the block at this time.
inline constexpr std::uint64_t opened = genesis_time + 400;
inline constexpr std::uint64_t stake = 1000000000000;
inline constexpr std::uint64_t candidate_stake = 100000000000;

inline const std::string& address(std::size_t key) { return test_key(key)->address(); }

// A made-up validator or candidate identifier for states whose signatures are never
// checked.
inline std::string made_up(std::size_t i) { return sha3_512_hex("made up " + std::to_string(i)); }

struct CandidateKey {
  std::size_t key;
  std::uint64_t answers = 0;  // 2: up for promotion, so support is wanted
};

// Owner account of the validator or candidate of a key.
inline std::string owner(std::size_t key) { return sha3_512_hex("owner " + std::to_string(key)); }

// "ZT-mesh-v7" at height 5, the block of `opened` having opened the challenge of period 1
// at tip hex_id('9'); validators under `validators`, eligible candidates under
// `candidates`, in that table order. The ledger is consistent: blocks can be proposed on
// it.
inline protocol::State readiness_state(const std::vector<std::size_t>& validators,
                                       const std::vector<CandidateKey>& candidates) {
  protocol::State state;
  state.protocol = protocol::Generation::v7;
  state.chain = hex_id('c');
  state.tip = hex_id('9');
  state.height = 5;
  state.time = opened;
  state.genesis_time = genesis_time;
  for (const std::size_t key : validators) {
    state.validators.insert(address(key), protocol::Validator{key_text(key), owner(key), stake});
    state.supply += stake;
  }
  for (const auto& [key, answers] : candidates) {
    state.supply += candidate_stake;
    state.candidates.insert(address(key), protocol::admission::Candidate{.key = key_text(key),
                                                                         .owner = owner(key),
                                                                         .stake = candidate_stake,
                                                                         .deposit = 0,
                                                                         .eligible = 1,
                                                                         .activation = answers});
  }
  state.challenge = protocol::Challenge{.period = 1, .height = 5, .time = opened};
  state.challenge_tip = hex_id('9');
  return state;
}

// "ZT-mesh-v7" at height 20 with an activity window opened at height 10 (tip
// hex_id('a')) over `validators`, every row fresh. Consistent, as readiness_state.
inline protocol::State activity_state(const std::vector<std::size_t>& validators) {
  protocol::State state;
  state.protocol = protocol::Generation::v7;
  state.chain = hex_id('c');
  state.tip = hex_id('7');
  state.height = 20;
  state.time = genesis_time + 100;
  state.genesis_time = genesis_time;
  for (const std::size_t key : validators) {
    state.validators.insert(address(key), protocol::Validator{key_text(key), owner(key), stake});
    state.supply += stake;
  }
  protocol::activity::Activity tracker{.tip = hex_id('a'), .start = 10, .started_at = genesis_time, .rows = {}};
  for (const std::size_t key : validators) tracker.rows.set(address(key), protocol::activity::Row{});
  state.activity = std::move(tracker);
  return state;
}

}  // namespace veloran::responses::testing
