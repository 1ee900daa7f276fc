/*
 * Builds the protocol states, engines and messages that engine tests start from, and aborts the
 * process when a building step fails. States come first: their validators are numbered test keys,
 * and the leader helpers turn an address back into such a number, so a test can pick who signs. A
 * Node then puts an engine with one of these keys on a directory of its own, whose journal can be
 * read back through a second connection. Messages enter an engine by two ways: recorded directly
 * through remember with a placeholder signature, or built and really signed for the path that
 * checks signatures.
 */
#include "engine_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "consensus/journal/journal.h"
#include "crypto/base64.h"
#include "lib/hash.h"
#include "simulation/genesis.h"
#include "support/keys.h"
#include "support/ledger.h"
#include "support/outcome.h"

namespace veloran::consensus::testing {

namespace {

// Aborting lets the helpers return plain values instead of results. Being noreturn, it may also
// stand as the last statement of key_of, which has no value to return there.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "engine fixture: %s\n", what.c_str());
  std::abort();
}

// The chain and tip are hashes of fixed texts, so two calls give equal states. Genesis lies 100000
// seconds before the last block, at 1767125600.
protocol::State base_state(protocol::Generation generation) {
  protocol::State state;
  state.protocol = generation;
  state.chain = sha3_512_hex("engine test chain");
  state.tip = sha3_512_hex("engine test parent");
  state.height = 4;
  state.time = start_time;
  state.genesis_time = start_time - 100000;
  return state;
}

}  // namespace

// Only validators are added to the base state here; a test that builds real blocks needs
// genesis_state instead. With the default n of 4 the total stake is 4 * 10^11.
protocol::State keyed_state(protocol::Generation generation, std::size_t n) {
  protocol::State state = base_state(generation);
  for (std::size_t i = 0; i < n; ++i) {
    const crypto::Key& key = *veloran::testing::test_key(i);
    state.validators.insert(key.address(), protocol::Validator{crypto::b64(key.public_key()), key.address(), real_stake});
  }
  return state;
}

protocol::State genesis_state(protocol::Generation generation, std::size_t n) {
  std::vector<crypto::SharedKey> owners;
  std::vector<crypto::SharedKey> validators;
  for (std::size_t i = 0; i < n; ++i) {
    // Validators use keys from 0, owners from 100, and key 99 stands apart, so the three groups
    // don't overlap while n stays below 100.
    owners.push_back(veloran::testing::test_key(100 + i));
    validators.push_back(veloran::testing::test_key(i));
  }
  const json::Value document =
      simulation::genesis_document(*veloran::testing::test_key(99), owners, validators, start_time);
  Result<protocol::State> state = simulation::genesis_state(document, generation);
  if (!state.ok()) die("genesis: " + state.error().message());
  return std::move(state).value();
}

// Searches keys 0 to 15 in order. Owner keys start at 100 and are not found, and neither is a
// validator beyond the sixteenth, so states used with leader_key need n of at most 16.
std::size_t key_of(const std::string& address) {
  for (std::size_t i = 0; i < 16; ++i) {
    if (veloran::testing::test_key(i)->address() == address) return i;
  }
  die("no test key has the address " + address);
}

std::size_t leader_key(const protocol::State& state, std::uint64_t round) {
  Result<std::string> leader = state.leader(round);
  if (!leader.ok()) die("leader: " + leader.error().message());
  return key_of(*leader);
}

// Needs n of at least 2. With n = 4, leader 0 gives 3, and leaders 1, 2 and 3 give 0.
std::size_t follower_key(const protocol::State& state, std::uint64_t round, std::size_t n) {
  const std::size_t leader = leader_key(state, round);
  return leader == 0 ? n - 1 : 0;
}

protocol::State staked_state(protocol::Generation generation,
                             std::initializer_list<std::pair<char, std::uint64_t>> stakes) {
  protocol::State state = veloran::testing::staked_state(generation, stakes);
  // The same height and times as base_state, so counting tests and keyed tests run on the same
  // schedule.
  state.height = 4;
  state.time = start_time;
  state.genesis_time = start_time - 100000;
  return state;
}

// Works on a copy and leaves the time as it was, so the new height starts from the same last block
// time as the old one.
protocol::State next_height(const protocol::State& state, const std::string& tip) {
  protocol::State next = state;
  next.height += 1;
  next.tip = tip;
  return next;
}

// The directory is declared before the engine in Node, so it exists when create runs and outlives
// the engine on destruction. The lambda unwraps the result inside the initializer list.
Node::Node(const protocol::State& state, std::size_t key, Clock clock, std::chrono::milliseconds timeout)
    : dir(std::make_unique<veloran::testing::TempDir>()),
      engine([&] {
        Result<Consensus> made =
            Consensus::create(dir->path(), state, veloran::testing::test_key(key), timeout, std::move(clock));
        if (!made.ok()) die("create: " + made.error().message());
        return std::move(made).value();
      }()) {}

json::Value stored_checkpoint(const Node& node) {
  Result<journal::Journal> journal = journal::Journal::open(node.journal_path(), false);
  if (!journal.ok()) die("open: " + journal.error().message());
  Result<json::Value> read = journal->read(payload_mode(node.engine.state()));
  if (!read.ok()) die("read: " + read.error().message());
  return std::move(read).value();
}

std::int64_t stored_revision(const Node& node) {
  Result<journal::Journal> journal = journal::Journal::open(node.journal_path(), false);
  if (!journal.ok()) die("open: " + journal.error().message());
  // A freshly opened journal reports revision 0 until a read succeeds, so the body is read here
  // only to learn the revision.
  if (Result<json::Value> read = journal->read(payload_mode(node.engine.state())); !read.ok()) {
    die("read: " + read.error().message());
  }
  return journal->revision();
}

// Height 5 follows the height 4 of the test states. The number n changes both the time and a
// member of its own, so different n give different blocks.
json::Value block(int n, json::Object action) {
  return json::Object{{"action", std::move(action)}, {"height", 5}, {"time", start_time + n}, {"n", n}};
}

// Hashes a label, not the content of block(n), so it suits only paths that take the identifier as
// given.
std::string block_id(int n) { return sha3_512_hex("block " + std::to_string(n)); }

json::Value proposal(std::uint64_t round, const json::Value& block, std::int64_t valid, json::Value signature,
                     json::Value proof, json::Value timeouts) {
  json::Object message;
  message.set("kind", "proposal");
  message.set("round", round);
  message.set("block", block);
  message.set("valid", valid);
  message.set("proof", std::move(proof));
  message.set("timeouts", std::move(timeouts));
  message.set("signature", std::move(signature));
  return message;
}

std::string address(std::size_t key) { return veloran::testing::test_key(key)->address(); }

json::Value with(json::Value object, std::string_view key, json::Value value) {
  object.as_object()->set(std::string(key), std::move(value));
  return object;
}

// The slot given to remember repeats the round, kind and sender of the message; all three come
// from the same arguments and so agree.
Status record_vote(Consensus& engine, Kind kind, std::uint64_t round, std::size_t key,
                   std::optional<std::string> value) {
  json::Value message = with_signature(engine.vote(kind, round, address(key), value), "placeholder");
  return engine.remember({round, kind, address(key)}, std::move(message), std::move(value));
}

Status record_proposal(Consensus& engine, std::uint64_t round, const json::Value& block, std::string value,
                       std::int64_t valid) {
  Result<std::string> leader = engine.state().leader(round);
  if (!leader.ok()) die("leader: " + leader.error().message());
  return engine.remember({round, Kind::proposal, *leader}, proposal(round, block, valid, "placeholder"),
                         std::move(value));
}

json::Value with_signature(json::Value message, json::Value signature) {
  message.as_object()->set("signature", std::move(signature));
  return message;
}

std::vector<std::string> sign_all(const std::vector<std::pair<std::size_t, std::string>>& key_and_bytes) {
  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // the results keep the order of the input.
  std::vector<std::string> signatures(key_and_bytes.size());
  std::vector<std::thread> signers;
  for (std::size_t i = 0; i < key_and_bytes.size(); ++i) {
    signers.emplace_back([&, i] {
      Result<std::string> signature = veloran::testing::test_key(key_and_bytes[i].first)->sign64(key_and_bytes[i].second);
      if (!signature.ok()) die("sign: " + signature.error().message());
      signatures[i] = std::move(signature).value();
    });
  }
  for (std::thread& signer : signers) signer.join();
  return signatures;
}

json::Value signed_vote(const Consensus& engine, std::size_t key, Kind kind, std::uint64_t round,
                        std::optional<std::string> value) {
  const std::string& voter = veloran::testing::test_key(key)->address();
  // The signed bytes and the message are made from the same kind, round, voter and value; a
  // difference between the two would leave a signature that doesn't fit its message.
  Result<std::string> bytes = engine.statement(kind, round, voter, value, std::nullopt);
  if (!bytes.ok()) die("statement: " + bytes.error().message());
  return with_signature(engine.vote(kind, round, voter, value), sign_all({{key, *bytes}}).front());
}

}  // namespace veloran::consensus::testing
