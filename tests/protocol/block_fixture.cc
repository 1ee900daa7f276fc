/*
 * Builds genesis states for tests and makes the signatures that blocks and records carry. A
 * process-wide map from address to test key, guarded by a mutex, fills as founders are named and
 * keys sign; key_of reads it to turn an address in a state back into a key, so a key has to be
 * registered before it is looked up. Signing runs on the shared worker pool, and results are
 * assembled afterwards on the calling thread. A failed set-up step ends the process, so callers
 * get plain values.
 */
#include "block_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "lib/hash.h"
#include "lib/message.h"
#include "lib/worker_pool.h"

namespace veloran::protocol::block_fixture {

namespace {

using namespace ledger_fixture;

// Aborts instead of reporting a test failure, which also works from a worker thread and in helpers
// that have no error to return.
[[noreturn]] void stop(const std::string& what) {
  std::fprintf(stderr, "block fixture: %s\n", what.c_str());
  std::abort();
}

// Every key a test of this program has asked for, by address.
std::map<std::string, std::size_t>& known_keys() {
  // Created on first use, so a call during static initialisation finds a constructed map.
  static std::map<std::string, std::size_t> keys;
  return keys;
}
std::mutex known_mutex;

}  // namespace

// Takes the lock because signing tasks call it from several threads at once. Registering a key
// again changes nothing.
std::size_t known(std::size_t key) {
  const std::lock_guard hold(known_mutex);
  known_keys().try_emplace(address(key), key);
  return key;
}

std::vector<std::size_t> validator_keys(std::size_t count) {
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < count; ++i) keys.push_back(known(founder_validator(i)));
  return keys;
}

json::Value genesis_document(Generation first, std::size_t count) {
  json::Array founders;
  for (std::size_t i = 0; i < count; ++i) {
    // Both keys are registered here, so key_of can resolve a founder's addresses as soon as the
    // genesis exists.
    known(founder_owner(i));
    known(founder_validator(i));
    founders.push_back(json::Object{{"owner", key_text(founder_owner(i))},
                                    {"validator", key_text(founder_validator(i))},
                                    {"stake", founder_stake}});
  }
  std::string network = sha3_512_hex("block fixture network");
  // Swaps 22 leading characters for 22 others, so the text keeps the length of the digest.
  network.replace(0, 22, "5a542d746573746e65743a");
  return json::Object{{"protocol", rules(first).name},
                      {"algorithm", "ML-DSA-87+SLH-DSA-SHA2-256f/AND"},
                      {"network", network},
                      {"time", genesis_time},
                      {"reserve", genesis_reserve},
                      {"faucet", key_text(0)},
                      {"founders", std::move(founders)}};
}

State network(Generation generation, std::size_t count) {
  // Only v1 and v2 have a genesis here. For v5, say, the state is built from a v2 genesis and its
  // protocol field is then overwritten, without any upgrade block being applied.
  const Generation first = generation == Generation::v1 ? Generation::v1 : Generation::v2;
  Result<State> state = State::from_genesis(genesis_document(first, count));
  if (!state.ok()) stop("genesis: " + state.error().message());
  state->protocol = generation;
  return *std::move(state);
}

std::size_t key_of(const std::string& address) {
  const std::lock_guard hold(known_mutex);
  const auto found = known_keys().find(address);
  if (found == known_keys().end()) stop("no test key has the address " + address);
  return found->second;
}

// Calls bytes_of from pool threads, possibly several at a time, so the function passed in must
// tolerate concurrent calls and may only read what it shares.
json::Value signatures(const std::vector<std::size_t>& keys, const std::function<std::string(std::size_t)>& bytes_of) {
  // Sized before the tasks start: each task writes its own slot, so the vector needs no lock and
  // never reallocates under them.
  std::vector<std::string> signed_texts(keys.size());
  const Status done = WorkerPool::shared().run(keys.size(), [&](std::size_t i) -> Status {
    signed_texts[i] = sign64(known(keys[i]), bytes_of(keys[i]));
    return {};
  });
  if (!done.ok()) stop(done.error().message());
  json::Object out;
  for (std::size_t i = 0; i < keys.size(); ++i) out.set(address(keys[i]), std::move(signed_texts[i]));
  return out;
}

// Takes the voters as given and does not check that they reach a quorum, so a test can also build
// a record with too few.
json::Value record(const State& state, const json::Value& block, const std::vector<std::size_t>& voters,
                   std::uint64_t round) {
  const std::string block_id = digest("block", block);
  // Prepares and commits of all voters in one batch.
  std::vector<std::size_t> twice(voters);
  twice.insert(twice.end(), voters.begin(), voters.end());
  std::vector<std::string> texts(twice.size());
  const Status done = WorkerPool::shared().run(twice.size(), [&](std::size_t i) -> Status {
    // The first half of the indices are prepares, the second half commits. With three voters,
    // indices 0 to 2 prepare and 3 to 5 commit, so voter 1 has its texts at 1 and 4, which is how
    // the loop below pairs them.
    const char* phase = i < voters.size() ? "prepare" : "commit";
    VL_ASSIGN(const std::string statement, state.statement(phase, block_id, address(twice[i]), round));
    texts[i] = sign64(known(twice[i]), statement);
    return {};
  });
  if (!done.ok()) stop("vote statement: " + done.error().message());
  json::Object prepare;
  json::Object commit;
  for (std::size_t i = 0; i < voters.size(); ++i) {
    prepare.set(address(voters[i]), std::move(texts[i]));
    commit.set(address(voters[i]), std::move(texts[voters.size() + i]));
  }
  json::Object out;
  out.set("block", block);
  out.set("commit", std::move(commit));
  out.set("prepare", std::move(prepare));
  out.set("round", round);
  return out;
}

json::Value leak_votes(const State& state, const std::vector<std::size_t>& signers, std::uint64_t round) {
  return signatures(signers, [&](std::size_t key) {
    Result<std::string> statement = state.leak_statement(address(key), round);
    // bytes_of returns a plain string and cannot pass an error on, so a refused statement stops
    // the process from inside the task.
    if (!statement.ok()) stop("leak statement: " + statement.error().message());
    return *std::move(statement);
  });
}

json::Value responses(const State& state, const std::vector<std::size_t>& voters) {
  return signatures(voters, [&](std::size_t key) {
    // Reads the activity tracker directly, so the state must already have one.
    Result<std::string> statement = state.activity->statement(state.chain, address(key));
    if (!statement.ok()) stop("activity statement: " + statement.error().message());
    return *std::move(statement);
  });
}

json::Value readiness(const State& state, std::uint64_t period, const std::vector<std::size_t>& signers) {
  return signatures(signers, [&](std::size_t key) {
    Result<std::string> statement = state.readiness_statement(address(key), period);
    if (!statement.ok()) stop("readiness statement: " + statement.error().message());
    return *std::move(statement);
  });
}

// Leaves the given state as it was; the new block and the state after it are both in the returned
// proposal.
Proposal proposed(const State& state, const json::Value& action, std::uint64_t time, const json::Value& report) {
  Result<Proposal> proposal = state.propose(action, time, report);
  if (!proposal.ok()) stop("propose: " + proposal.error().message());
  return *std::move(proposal);
}

}  // namespace veloran::protocol::block_fixture
