// Node profiles on the founders' network of the protocol fixtures, nodes opened on a
// simulated clock and the in-process hub, and certified records to commit.
//
// The network: block_fixture's genesis of four founders on a test network
// ("ZT-mesh-v2", time ledger_fixture::genesis_time); founder i owns with key 2i + 1 and
// validates with key 2i + 2, key 0 is the faucet. Other members use keys from 40 on.
// Signatures are made once per process and message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/json/value.h"
#include "protocol/state.h"
#include "replica/hub.h"
#include "replica/node.h"
#include "replica/settings.h"
#include "support/temp_dir.h"

namespace veloran::replica::testing {

inline constexpr std::size_t founder_count = 4;
inline constexpr std::uint64_t genesis_time = 1000000;

inline std::size_t founder_owner(std::size_t i) { return 2 * i + 1; }
inline std::size_t founder_identity(std::size_t i) { return 2 * i + 2; }
// A member beyond the founders: owner key 40 + 2i, identity key 41 + 2i.
inline std::size_t other_owner(std::size_t i) { return 40 + 2 * i; }
inline std::size_t other_identity(std::size_t i) { return 41 + 2 * i; }

const std::string& address(std::size_t key);
const json::Value& genesis();
const std::string& chain();
// A fresh genesis state (no caches shared with any other).
protocol::State genesis_state();

// Creates a profile of the network in `dir` (which must not exist) with the two keys,
// and a funding key (the faucet's) when asked.
void make_profile(const std::string& dir, std::size_t owner, std::size_t identity, bool funding = false);

// The settings of the tests: a short round timeout, an interval of an hour (so no empty
// block comes unasked), nothing activated.
Settings test_settings();

// Opens the profile in `dir` as a node on the clock and the hub.
Result<Node> open_node(const std::string& dir, const Settings& settings, const Clock& clock, Hub& hub);

// The record of the block that `action` makes on `state` at `time`, certified in
// round 0 by every founder. The state after it in `after` when asked.
json::Value certified(const protocol::State& state, const json::Value& action, std::uint64_t time,
                      protocol::State* after = nullptr);

// The records of a chain from the genesis whose block h (from 1) carries actions[h - 1]
// at genesis_time + h; the state after the last in `after` when asked.
std::vector<json::Value> chain_of(const std::vector<json::Value>& actions, protocol::State* after = nullptr);
// {"upgrade": the generation's name}.
json::Value upgrade(protocol::Generation target);
// The first `count` (at most 8) records of the chain that upgrades one generation per
// block from "ZT-mesh-v2": record h enters "ZT-mesh-v(h + 2)".
std::vector<json::Value> upgrades(std::size_t count);
// A binary transfer from the key's account, signed once per process.
json::Value transfer(std::size_t sender, std::size_t recipient, std::uint64_t amount, std::uint64_t nonce);
// The faucet's grant to the key's account: 100000000 units, the account's nonce left at 0.
json::Value claim(std::size_t claimant);

// The key's signed message of `kind` in `round` for the engine's height: a timeout,
// or a prepare or commit of the block `value`.
json::Value signed_vote(const consensus::Consensus& engine, std::size_t key, consensus::Kind kind,
                        std::uint64_t round, std::optional<std::string> value = std::nullopt);

// The founder who leads `round` of the height after `state`.
std::size_t leading_founder(const protocol::State& state, std::uint64_t round = 0);

// Accepts the record on the node's state now and commits it; stops the test on failure.
void commit(Node& node, const json::Value& record);

// Every row of the ledger's pool table, in rowid order: (tx, canonical operation).
std::vector<std::pair<std::string, std::string>> pool_rows(sqlite::Database& ledger);
// The node's pool as the same pairs.
std::vector<std::pair<std::string, std::string>> pool_entries(const Node& node);

// One node of the network under test, with probes standing in for its peers.
struct Single {
  explicit Single(std::size_t founder = 0, Settings settings = test_settings(), bool funding = false);
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // Drops the node and opens it again from its directory, with other settings when given.
  void restart(std::optional<Settings> settings = std::nullopt);
  // A probe for founder i's identity, connected to the node; returns its identifier.
  std::string peer(std::size_t founder);

  veloran::testing::TempDir root;
  std::string dir;
  SimulatedClock time{genesis_time + 100};
  Hub hub;
  Settings settings;
  std::optional<Node> node;
};

}  // namespace veloran::replica::testing
