// States, engines and messages for the engine tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consensus/consensus.h"
#include "lib/clock.h"
#include "lib/json/value.h"
#include "protocol/state.h"
#include "support/temp_dir.h"

namespace veloran::consensus::testing {

// When every test state's last block was made; simulated clocks start here.
inline constexpr std::uint64_t start_time = 1767225600;
inline constexpr std::uint64_t real_stake = 100000000000;  // 10^11 each
inline constexpr std::chrono::milliseconds round_timeout{12000};

// A state at height 4 of `generation` whose validators are test keys 0 ... n-1 with
// equal stakes, built afresh on every call (engines never share one).
protocol::State keyed_state(protocol::Generation generation, std::size_t n = 4);

// A genesis state (height 0) of `generation` whose validators are test keys 0 ... n-1
// with the simulated network's genesis: real accounts and stakes, so blocks can be
// built and previewed on it. Built afresh on every call.
protocol::State genesis_state(protocol::Generation generation, std::size_t n = 4);

// The test key (below 16) with this address; stops the test process when none has it.
std::size_t key_of(const std::string& address);
// The test key that leads the round in the state.
std::size_t leader_key(const protocol::State& state, std::uint64_t round = 0);
// A test key among 0 ... n-1 that does not lead the round.
std::size_t follower_key(const protocol::State& state, std::uint64_t round = 0, std::size_t n = 4);

// The shared staked state (support/ledger.h: validators hex_id(digit) with the given
// stakes and no usable keys) at height 4 and start_time: for counting, which never
// looks at signatures.
protocol::State staked_state(protocol::Generation generation,
                             std::initializer_list<std::pair<char, std::uint64_t>> stakes);

// The state after a block with identifier `tip`: one height up, same validators.
protocol::State next_height(const protocol::State& state, const std::string& tip);

// An engine in its own directory, signing with test key `key`.
struct Node {
  Node(const protocol::State& state, std::size_t key, Clock clock,
       std::chrono::milliseconds timeout = round_timeout);
  std::unique_ptr<veloran::testing::TempDir> dir;
  Consensus engine;
  std::string journal_path() const { return dir->file("rounds.sqlite"); }
};

// The checkpoint as the journal file holds it now, read by a journal of its own, and
// the revision of that row.
json::Value stored_checkpoint(const Node& node);
std::int64_t stored_revision(const Node& node);

// A block whose identifier the test makes up: remember takes the value as given.
json::Value block(int n, json::Object action = {});
std::string block_id(int n);

// A proposal message of `round` carrying `block`; signature as given.
json::Value proposal(std::uint64_t round, const json::Value& block, std::int64_t valid, json::Value signature,
                     json::Value proof = json::Object{}, json::Value timeouts = json::Object{});

// The address of test key `key`.
std::string address(std::size_t key);

// A copy of the object with one member set.
json::Value with(json::Value object, std::string_view key, json::Value value);

// Records a vote of test key `key`, or the round's proposal of `block` by its leader,
// with a placeholder signature, as reception would after checking it.
Status record_vote(Consensus& engine, Kind kind, std::uint64_t round, std::size_t key,
                   std::optional<std::string> value);
Status record_proposal(Consensus& engine, std::uint64_t round, const json::Value& block, std::string value,
                       std::int64_t valid = -1);

// An unsigned vote of the engine's height with "signature" added.
json::Value with_signature(json::Value message, json::Value signature);

// Signs each statement with its test key, all at once on separate threads (about
// 60 ms a signature); stops the test process when a signing fails.
std::vector<std::string> sign_all(const std::vector<std::pair<std::size_t, std::string>>& key_and_bytes);

// The signed message of `kind` from test key `key`, built and signed by the test.
json::Value signed_vote(const Consensus& engine, std::size_t key, Kind kind, std::uint64_t round,
                        std::optional<std::string> value);

}  // namespace veloran::consensus::testing
