// The light service's account tree and proofs. Every validator rebuilds the tree of the
// whole ledger once per block, so the build must cost little more than the SHA3-512
// calls it needs; a wallet's account proof is served from the built tree and should cost
// no more than hashing once per tree level.
#include "light/light.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/hash.h"
#include "lib/json/value.h"
#include "lib/message.h"
#include "protocol/state.h"

namespace {

using veloran::json::Array;
using veloran::json::Value;

constexpr int accounts = 100000;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench setup failed: %s\n", what);
  std::abort();
}

struct Fixture {
  veloran::protocol::State state;
  veloran::light::Tree tree;
  std::vector<std::string> messages;  // every message the tree hashes, in build order
  std::vector<std::string> addresses;
};

const Fixture& fixture() {
  static const Fixture built = [] {
    Fixture f;
    f.state.protocol = veloran::protocol::Generation::v10;
    f.state.chain = veloran::sha3_512_hex("bench chain");
    f.state.tip = veloran::sha3_512_hex("bench tip");
    f.state.height = 7;
    const std::string validator = veloran::sha3_512_hex("bench validator");
    f.state.validators.insert(validator, veloran::protocol::Validator{"key", validator, 1000});
    for (std::uint64_t i = 0; i < accounts; ++i) {
      f.state.accounts.set(veloran::sha3_512_hex("account " + std::to_string(i)),
                           veloran::protocol::Account{1000000 + i * 7919, i % 40, i % 3 == 0});
    }
    f.tree = veloran::light::Tree::build(f.state);
    f.addresses = f.tree.addresses;

    // The same messages, made the slow way from JSON values.
    const std::uint64_t n = accounts;
    for (std::uint64_t i = 0; i < n; ++i) {
      const veloran::protocol::Account& a = *f.state.accounts.find(f.tree.addresses[i]);
      f.messages.push_back(
          veloran::message("account-leaf-v1", Array{n, i, f.tree.addresses[i], Array{a.balance, a.nonce, a.granted}}));
    }
    for (std::uint64_t level = 1; level < f.tree.levels.size(); ++level) {
      const std::vector<std::string>& below = f.tree.levels[level - 1];
      for (std::uint64_t j = 0; 2 * j < below.size(); ++j) {
        const Value right = 2 * j + 1 < below.size() ? Value(below[2 * j + 1]) : Value();
        f.messages.push_back(veloran::message("account-node-v1", Array{n, level, j, below[2 * j], right}));
      }
    }
    f.messages.push_back(veloran::message("account-root-v1", Array{n, f.tree.levels.back().front()}));
    if (veloran::sha3_512_hex(f.messages.back()) != f.tree.root) die("tree and messages disagree");
    return f;
  }();
  return built;
}

void lighttree_ours(benchmark::State& run) {
  const Fixture& f = fixture();
  for (auto _ : run) {
    veloran::light::Tree tree = veloran::light::Tree::build(f.state);
    benchmark::DoNotOptimize(tree.root);
  }
}

void lighttree_baseline(benchmark::State& run) {
  const Fixture& f = fixture();
  for (auto _ : run) {
    for (const std::string& message : f.messages) {
      auto digest = veloran::sha3_512(message);
      benchmark::DoNotOptimize(digest);
    }
  }
}

void lightproof_ours(benchmark::State& run) {
  const Fixture& f = fixture();
  veloran::light::Light light(veloran::Clock::system());
  light.tree = f.tree;
  light.votes[f.state.validators.begin()->first] = "vote";
  std::size_t next = 0;
  for (auto _ : run) {
    const std::string& address = f.addresses[next];
    next = (next + 7919) % f.addresses.size();
    auto proof = light.get(f.state, {"account", f.state.tip, address});
    if (!proof.ok()) die("proof refused");
    benchmark::DoNotOptimize(proof);
  }
}

void lightproof_baseline(benchmark::State& run) {
  const Fixture& f = fixture();
  const std::string& node = f.messages[accounts];  // the first node message
  for (auto _ : run) {
    for (std::size_t level = 0; level < f.tree.levels.size(); ++level) {
      auto digest = veloran::sha3_512(node);
      benchmark::DoNotOptimize(digest);
    }
  }
}

}  // namespace

// Wall time: the tree is built on the shared worker pool.
BENCHMARK(lighttree_ours)->Name("lighttree/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lighttree_baseline)->Name("lighttree/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lightproof_ours)->Name("lightproof/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(lightproof_baseline)->Name("lightproof/baseline")->Unit(benchmark::kMicrosecond);
