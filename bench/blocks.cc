// Block proposal and record acceptance. Every proposal, preview and branch replay hashes
// the state list once, so proposing on a ledger of 100 000 accounts must cost little
// more than hashing that many bytes; accepting a record must cost little more than
// verifying its votes on the worker pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/hash.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "lib/worker_pool.h"
#include "protocol/state.h"

namespace {

using veloran::json::Array;
using veloran::json::Object;
using veloran::json::Value;
using veloran::protocol::Generation;
using veloran::protocol::State;

// Aborting the process means a failed setup or a refused step can never end up as a timing. Since
// this never returns, callers may use a result directly after the check that calls it.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench setup failed: %s\n", what);
  std::abort();
}

constexpr int accounts = 100000;

// A "ZT-mesh-v10" ledger of 16 validators and 100 000 accounts with its activity tracker.
State large_state() {
  using namespace veloran::protocol;
  State state;
  state.protocol = Generation::v10;
  state.chain = veloran::sha3_512_hex("bench chain");
  state.tip = state.chain;
  for (int i = 0; i < 16; ++i) {
    // The key is a run of 'k' with the length of a real key text, which gives the state list its
    // proper size. The propose benchmarks sign nothing with it.
    state.validators.insert(veloran::sha3_512_hex("validator " + std::to_string(i)),
                            Validator{.key = std::string(veloran::crypto::public_key_text_size, 'k'),
                                      .owner = veloran::sha3_512_hex("owner " + std::to_string(i)),
                                      .stake = 1000000000000});
  }
  for (int i = 0; i < accounts; ++i) {
    state.accounts.set(veloran::sha3_512_hex("account " + std::to_string(i)),
                       Account{.balance = 1000000 + static_cast<std::uint64_t>(i), .nonce = 7, .granted = true});
  }
  // Supply has to cover stakes and balances together: 16 stakes add 16 000 000 000 000, and the
  // balances 1 000 000 to 1 099 999 add 104 999 950 000.
  for (const auto& [address, v] : state.validators) state.supply += v.stake;
  for (const auto& [address, a] : state.accounts) state.supply += a.balance;
  // The tracker is created from the state passed in, so this comes after the validators, accounts
  // and supply are filled.
  state.activity = activity::Activity::create(state);
  return state;
}

// The canonical bytes of the state list that a proposal on `state` hashes, built as a
// tree: only its length matters here.
std::size_t state_list_size(const State& s) {
  Object accounts_object;
  for (const auto& [address, a] : s.accounts) accounts_object.set(address, Array{a.balance, a.nonce, a.granted});
  Object validators;
  // Repeats the validator addresses in the iteration order of the map, so each address adds to the
  // length twice: once as a key of `validators` and once here.
  Array order;
  for (const auto& [address, v] : s.validators) {
    validators.set(address, Array{v.key, v.owner, v.stake});
    order.push_back(address);
  }
  const Array list{s.epoch, s.reserve, accounts_object, validators, Object{}, "ZT-mesh-v10", order,
                   std::string(128, 'r'), Array{0, 0, 0, Object{}}, Array{Object{}, Array{}, 0, 0, ""}, Array{}};
  return veloran::message("state", list).size();
}

// The ledger is built once, before timing starts. Each pass proposes on the same const state at
// that state's own time, so no pass builds on the result of an earlier one and the ledger keeps
// its size.
void propose_ours(benchmark::State& run) {
  const State state = large_state();
  const Value action = Object{};
  const Value report = Object{};
  for (auto _ : run) {
    auto proposal = state.propose(action, state.time, report);
    if (!proposal.ok()) die("proposal refused");
    benchmark::DoNotOptimize(proposal->state.tip);
  }
}

// Hashes a flat string of the length that state_list_size() measured. The large ledger is a
// temporary, gone before the loop, and SHA3 does the same work for any content of equal length, so
// a run of 'x' will do.
void propose_baseline(benchmark::State& run) {
  const std::string bytes(state_list_size(large_state()), 'x');
  for (auto _ : run) {
    auto digest = veloran::sha3_512(bytes);
    benchmark::DoNotOptimize(digest);
  }
}

// A "ZT-mesh-v6" state of 16 validators with real keys and a record of its next block
// that all of them prepared and committed.
struct Signed {
  State state;
  Value record;
  std::vector<std::string> keys;        // base64, prepares then commits
  std::vector<std::string> statements;  // in the same order
  // Entry i was made with the key in keys[i] over statements[i], so the three vectors must keep
  // the same length and order.
  std::vector<std::string> signatures;
};

constexpr int voters = 16;

const Signed& signed_record() {
  // Built on the first call and then shared, so both accept benchmarks check the very same
  // signatures. Both call this before their loops, which keeps key generation and signing out of
  // the timings.
  static const Signed built = [] {
    using namespace veloran::protocol;
    std::vector<veloran::crypto::SharedKey> keys(voters);
    auto& pool = veloran::WorkerPool::shared();
    // Jobs may run at the same time without a lock because the vector already has its full size
    // and job i writes only to keys[i].
    if (!pool.run(voters, [&](std::size_t i) -> veloran::Status {
               auto key = veloran::crypto::Key::generate();
               if (!key.ok()) return key.error();
               keys[i] = *std::move(key);
               return {};
             }).ok()) {
      die("key generation");
    }
    Signed s;
    s.state.protocol = Generation::v6;
    s.state.chain = veloran::sha3_512_hex("bench chain");
    s.state.tip = s.state.chain;
    for (int i = 0; i < voters; ++i) {
      s.state.validators.insert(keys[i]->address(),
                                Validator{.key = veloran::crypto::b64(keys[i]->public_key()),
                                          .owner = veloran::sha3_512_hex("owner " + std::to_string(i)),
                                          .stake = 1000000000000});
      s.state.supply += 1000000000000;
    }
    s.state.activity = activity::Activity::create(s.state);
    auto proposal = s.state.propose(Object{}, s.state.time, Object{});
    if (!proposal.ok()) die("proposal refused");
    // The votes below sign the tip that the proposal leads to, so the proposal must be made before
    // any statement.
    const std::string block = proposal->state.tip;
    // All three vectors get their full size before the pool starts: the jobs assign by index, and
    // growing a vector while they run would move its elements.
    s.keys.resize(2 * voters);
    s.statements.resize(2 * voters);
    s.signatures.resize(2 * voters);
    if (!pool.run(2 * voters, [&](std::size_t i) -> veloran::Status {
               // The first 16 jobs are prepares and the next 16 are commits by the same keys: job
               // 5 signs a prepare with key 5, and job 21 signs a commit with key 21 % 16 = 5.
               const auto& key = keys[i % voters];
               auto statement = s.state.statement(i < voters ? "prepare" : "commit", block, key->address(), 0);
               if (!statement.ok()) return statement.error();
               auto signature = key->sign64(*statement);
               if (!signature.ok()) return signature.error();
               s.keys[i] = veloran::crypto::b64(key->public_key());
               s.statements[i] = *std::move(statement);
               s.signatures[i] = *std::move(signature);
               return {};
             }).ok()) {
      die("signing");
    }
    Object prepare;
    Object commit;
    for (int i = 0; i < voters; ++i) {
      prepare.set(keys[i]->address(), s.signatures[i]);
      // Commits sit in the second half of the vector, so validator 5 takes its prepare from
      // signatures[5] and its commit from signatures[21].
      commit.set(keys[i]->address(), s.signatures[voters + i]);
    }
    s.record = Object{{"block", proposal->block}, {"round", 0}, {"prepare", prepare}, {"commit", commit}};
    return s;
  }();
  return built;
}

// State and record are const, and accept() hands back its outcome as a separate value, so the same
// record can be accepted again in each pass.
void accept_ours(benchmark::State& run) {
  const Signed& s = signed_record();
  for (auto _ : run) {
    auto accepted = s.state.accept(s.record, s.state.time);
    if (!accepted.ok()) die("record refused");
    benchmark::DoNotOptimize(accepted->tip);
  }
}

// Checks the same 32 signatures on the same shared pool as one batch, without the rest of what
// accepting a record involves. The gap to accept_ours is therefore the cost beyond the votes.
void accept_baseline(benchmark::State& run) {
  const Signed& s = signed_record();
  for (auto _ : run) {
    const veloran::Status checked = veloran::WorkerPool::shared().run(2 * voters, [&](std::size_t i) {
      return veloran::crypto::check_signature(s.keys[i], s.signatures[i], s.statements[i]);
    });
    if (!checked.ok()) die("signature refused");
  }
}

}  // namespace

BENCHMARK(propose_ours)->Name("propose/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(propose_baseline)->Name("propose/baseline")->Unit(benchmark::kMillisecond);
// Wall time: the pool's work happens off the calling thread.
BENCHMARK(accept_ours)->Name("accept32/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
// The 32 in the name is 2 * voters: 16 prepares and 16 commits.
BENCHMARK(accept_baseline)->Name("accept32/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
