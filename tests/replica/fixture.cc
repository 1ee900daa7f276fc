/*
 * Sets up the founders' network for the replica tests, from the genesis document up to a running
 * node. Records are made by applying an action to a state, signing the resulting block with the
 * founders' identity keys and, for chains, feeding the state after it into the next block. Single
 * ties the pieces together: it writes a profile directory, opens a node on it and keeps the clock
 * and hub the node runs on. Setup that fails mostly aborts through stop(), while open_node hands
 * its error back and commit reports through gtest.
 */
#include "replica/fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "block_fixture.h"
#include "lib/json/canonical.h"
#include "profile/profile.h"
#include "replica/ledger.h"
#include "replica/pool.h"
#include "support/keys.h"

namespace veloran::replica::testing {

namespace {

// Used by helpers that return a value, where gtest's ASSERT macros cannot be used because they
// return nothing. Aborting ends the whole test process, not just the current test.
[[noreturn]] void stop(const std::string& what) {
  std::fprintf(stderr, "replica fixture: %s\n", what.c_str());
  std::abort();
}

// The identity keys that certify each record: 2, 4, 6 and 8 for four founders. The owner keys (1,
// 3, 5, 7) take no part in it.
std::vector<std::size_t> founder_keys() {
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < founder_count; ++i) keys.push_back(founder_identity(i));
  return keys;
}

}  // namespace

const std::string& address(std::size_t key) { return veloran::testing::test_key(key)->address(); }

const json::Value& genesis() {
  static const json::Value document =
      protocol::block_fixture::genesis_document(protocol::Generation::v2, founder_count);
  return document;
}

const std::string& chain() {
  // The identifier is taken out of a temporary state, so the static is what keeps the returned
  // reference valid.
  static const std::string id = genesis_state().chain;
  return id;
}

protocol::State genesis_state() {
  Result<protocol::State> state = protocol::State::from_genesis(genesis());
  if (!state.ok()) stop("genesis: " + state.error().message());
  return *std::move(state);
}

void make_profile(const std::string& dir, std::size_t owner, std::size_t identity, bool funding) {
  const crypto::SharedKey& faucet = veloran::testing::test_key(0);
  const Status made = profile::create_node(dir, genesis_state(), canonical(genesis()), *veloran::testing::test_key(owner),
                                           veloran::testing::test_key(identity), funding ? faucet.get() : nullptr);
  if (!made.ok()) stop("profile: " + made.error().message());
}

Settings test_settings() {
  Settings settings;
  settings.timeout = std::chrono::seconds(2);
  settings.interval = 3600;
  return settings;
}

// The connector from the hub holds a pointer to it, so the hub must outlive the returned node.
Result<Node> open_node(const std::string& dir, const Settings& settings, const Clock& clock, Hub& hub) {
  VL_ASSIGN(profile::Profile profile, profile::Profile::open(dir, chain()));
  return Node::open(std::move(profile), settings, clock, hub.connect());
}

json::Value certified(const protocol::State& state, const json::Value& action, std::uint64_t time,
                      protocol::State* after) {
  protocol::Proposal proposal = protocol::block_fixture::proposed(state, action, time);
  // The record is built against the state before the block, while proposal.state already includes
  // the block's effect.
  json::Value record = protocol::block_fixture::record(state, proposal.block, founder_keys());
  if (after != nullptr) *after = std::move(proposal.state);
  return record;
}

std::vector<json::Value> chain_of(const std::vector<json::Value>& actions, protocol::State* after) {
  protocol::State state = genesis_state();
  std::vector<json::Value> records;
  for (const json::Value& action : actions) {
    protocol::State next;
    // The time is computed before the record is appended, so the first block gets genesis_time + 0
    // + 1 and the second genesis_time + 2.
    records.push_back(certified(state, action, genesis_time + records.size() + 1, &next));
    state = std::move(next);
  }
  // With no actions this is the genesis state itself.
  if (after != nullptr) *after = std::move(state);
  return records;
}

json::Value upgrade(protocol::Generation target) {
  return json::Object{{"upgrade", std::string(rules(target).name)}};
}

std::vector<json::Value> upgrades(std::size_t count) {
  std::vector<json::Value> actions;
  for (std::size_t h = 1; h <= count; ++h) {
    // Counts up from v2, so h = 1 gives v3 and h = 2 gives v4; this relies on the enumerators
    // being consecutive.
    actions.push_back(upgrade(static_cast<protocol::Generation>(static_cast<int>(protocol::Generation::v2) + h)));
  }
  return chain_of(actions);
}

json::Value transfer(std::size_t sender, std::size_t recipient, std::uint64_t amount, std::uint64_t nonce) {
  return protocol::ledger_fixture::binary_transfer(chain(), sender, address(recipient), amount, nonce);
}

json::Value claim(std::size_t claimant) { return protocol::ledger_fixture::pilot_claim(chain(), claimant); }

json::Value signed_vote(const consensus::Consensus& engine, std::size_t key, consensus::Kind kind,
                        std::uint64_t round, std::optional<std::string> value) {
  const std::string& voter = address(key);
  // The engine supplies the bytes to sign, so the signature covers this statement and not the JSON
  // message, which receives it as a field afterwards.
  Result<std::string> bytes = engine.statement(kind, round, voter, value, std::nullopt);
  if (!bytes.ok()) stop("vote statement: " + bytes.error().message());
  json::Value message = engine.vote(kind, round, voter, value);
  message.as_object()->set("signature", protocol::ledger_fixture::sign64(key, *bytes));
  return message;
}

// Returns the founder's index (0 to 3), not a key number; pass it through founder_identity to get
// the key.
std::size_t leading_founder(const protocol::State& state, std::uint64_t round) {
  Result<std::string> leader = state.leader(round);
  if (!leader.ok()) stop("leader: " + leader.error().message());
  for (std::size_t i = 0; i < founder_count; ++i) {
    if (address(founder_identity(i)) == *leader) return i;
  }
  stop("the leader is no founder");
}

void commit(Node& node, const json::Value& record) {
  // The records built above are dated a few seconds after genesis_time, and Single's clock starts
  // 100 seconds after it, so they lie in the past here.
  Result<protocol::State> next = node.state.accept(record, node.clock.now());
  ASSERT_TRUE(next.ok()) << next.error().message();
  const Status committed = node.commit(*std::move(next), record);
  ASSERT_TRUE(committed.ok()) << committed.error().message();
}

std::vector<std::pair<std::string, std::string>> pool_rows(sqlite::Database& ledger) {
  std::vector<std::pair<std::string, std::string>> rows;
  const Status read = each_pooled(ledger, [&](std::string tx, std::string raw) -> Status {
    rows.emplace_back(std::move(tx), std::move(raw));
    return {};
  });
  if (!read.ok()) stop("pool rows: " + read.error().message());
  return rows;
}

// Reads the node's memory where pool_rows reads the table; comparing the two results checks
// content and order alike.
std::vector<std::pair<std::string, std::string>> pool_entries(const Node& node) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [tx, operation] : node.pool) entries.emplace_back(tx, canonical(operation));
  return entries;
}

Single::Single(std::size_t founder, Settings settings, bool funding)
    : dir(root.file("node")), settings(std::move(settings)) {
  make_profile(dir, founder_owner(founder), founder_identity(founder), funding);
  // The constructor's parameter has been moved from by now, so the member has to be named
  // explicitly.
  restart(this->settings);
}

void Single::restart(std::optional<Settings> replacement) {
  if (replacement) settings = *replacement;
  // The old node has to go before the new one joins. Dropping its network removes the identity
  // from the hub, and done later that would remove the new node's membership as well.
  node.reset();
  Result<Node> opened = open_node(dir, settings, time.clock(), hub);
  if (!opened.ok()) stop("node: " + opened.error().render());
  node.emplace(*std::move(opened));
}

std::string Single::peer(std::size_t founder) {
  const std::string& id = address(founder_identity(founder));
  // Joining replaces any member of the same identifier, so asking twice for one founder discards
  // the probe's inbox, and asking for the node's own founder would reset the node's.
  hub.probe(id);
  return id;
}

}  // namespace veloran::replica::testing
