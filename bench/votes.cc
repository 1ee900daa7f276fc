// Certificate checks and leader draws. A block needs two certificates of up to one vote
// per validator, so the parallel certificate check must scale with the worker pool; the
// leader is recomputed on every tick and every received vote, so a draw must cost
// little more than the one SHA3-512 it is built on.
//
// The state is of generation "ZT-mesh-v6", which keeps no vote cache: every iteration
// verifies all 100 signatures again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/hash.h"
#include "lib/json/value.h"
#include "lib/message.h"
#include "protocol/state.h"

namespace {

using veloran::json::Array;
using veloran::json::Object;
using veloran::json::Value;
using veloran::protocol::State;

constexpr int voters = 100;
constexpr std::uint64_t round = 3;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench setup failed: %s\n", what);
  std::abort();
}

// Runs body(i) for i in [0, n) on all cores; key generation and signing take ~60 ms each.
template <class Body>
void on_all_cores(int n, Body body) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < count; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < n; i = next++) body(i);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

struct Fixture {
  State state;
  std::string block;
  Value votes;                          // voter address -> signature text
  std::vector<std::string> key_texts;   // in voter order
  std::vector<std::string> statements;  // in voter order
  std::vector<std::string> signatures;  // in voter order
};

const Fixture& fixture() {
  static const Fixture built = [] {
    Fixture f;
    std::vector<veloran::crypto::SharedKey> keys(voters);
    on_all_cores(voters, [&](int i) {
      auto key = veloran::crypto::Key::generate();
      if (!key.ok()) die("key generation");
      keys[i] = *std::move(key);
    });
    f.state.protocol = veloran::protocol::Generation::v6;
    f.state.chain = veloran::sha3_512_hex("bench chain");
    f.state.tip = f.state.chain;
    for (const auto& key : keys) {
      f.state.validators.insert(
          key->address(), veloran::protocol::Validator{veloran::crypto::b64(key->public_key()), key->address(), 1000});
    }
    f.block = veloran::sha3_512_hex("bench block");
    auto leader = f.state.leader(round);
    if (!leader.ok()) die("leader");
    f.statements.resize(voters);
    f.signatures.resize(voters);
    f.key_texts.resize(voters);
    on_all_cores(voters, [&](int i) {
      auto statement = f.state.vote_data("prepare", f.block, keys[i]->address(), round, *leader);
      if (!statement.ok()) die("statement");
      auto signature = keys[i]->sign64(*statement);
      if (!signature.ok()) die("signing");
      f.statements[i] = *std::move(statement);
      f.signatures[i] = *std::move(signature);
      f.key_texts[i] = veloran::crypto::b64(keys[i]->public_key());
    });
    Object votes;
    for (int i = 0; i < voters; ++i) votes.set(keys[i]->address(), f.signatures[i]);
    f.votes = std::move(votes);
    return f;
  }();
  return built;
}

void certificate_ours(benchmark::State& run) {
  const Fixture& f = fixture();
  const std::uint64_t now = f.state.time;
  for (auto _ : run) {
    auto stake = f.state.certificate("prepare", f.block, f.votes, round, now, Value());
    if (!stake.ok()) die("certificate refused");
    benchmark::DoNotOptimize(*stake);
  }
}

void certificate_baseline(benchmark::State& run) {
  const Fixture& f = fixture();
  for (auto _ : run) {
    for (int i = 0; i < voters; ++i) {
      if (!veloran::crypto::check_signature(f.key_texts[i], f.signatures[i], f.statements[i]).ok()) {
        die("signature refused");
      }
    }
  }
}

void leader_ours(benchmark::State& run) {
  const Fixture& f = fixture();
  std::uint64_t r = 0;
  for (auto _ : run) {
    auto leader = f.state.leader(r++ & 0x7fffffff);
    benchmark::DoNotOptimize(leader);
  }
}

void leader_baseline(benchmark::State& run) {
  const Fixture& f = fixture();
  const std::string message =
      veloran::message("leader-v2", Value(Array{f.state.chain, f.state.height + 1, std::uint64_t{12345}, 0}));
  for (auto _ : run) {
    auto digest = veloran::sha3_512(message);
    benchmark::DoNotOptimize(digest);
  }
}

}  // namespace

// Wall time: the pool's work happens off the calling thread.
BENCHMARK(certificate_ours)->Name("certificate100/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(certificate_baseline)->Name("certificate100/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(leader_ours)->Name("leader/ours");
BENCHMARK(leader_baseline)->Name("leader/baseline");
