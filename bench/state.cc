// Cloning the ledger state: the node clones it for every operation it tests, so a
// clone of a large state must cost no more than copying a flat vector of records.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/hash.h"
#include "protocol/state.h"

namespace {

constexpr int accounts = 100000;

veloran::protocol::State large_state() {
  using namespace veloran::protocol;
  State state;
  state.protocol = Generation::v10;
  for (int i = 0; i < 16; ++i) {
    const std::string owner = veloran::sha3_512_hex("owner " + std::to_string(i));
    state.validators.insert(veloran::sha3_512_hex("validator " + std::to_string(i)),
                            Validator{.key = "key", .owner = owner, .stake = 1000});
  }
  for (int i = 0; i < accounts; ++i) {
    state.accounts.set(veloran::sha3_512_hex("account " + std::to_string(i)),
                          Account{.balance = static_cast<std::uint64_t>(i), .nonce = 1, .granted = true});
  }
  return state;
}

void clone_ours(benchmark::State& run) {
  const veloran::protocol::State state = large_state();
  for (auto _ : run) {
    veloran::protocol::State clone = state;
    benchmark::DoNotOptimize(clone);
  }
}

struct Record {
  std::array<std::uint64_t, 5> words;  // 40 bytes
};

void clone_baseline(benchmark::State& run) {
  const std::vector<Record> records(accounts, Record{{1, 2, 3, 4, 5}});
  for (auto _ : run) {
    std::vector<Record> copy = records;
    benchmark::DoNotOptimize(copy.data());
  }
}

}  // namespace

BENCHMARK(clone_ours)->Name("clone/ours");
BENCHMARK(clone_baseline)->Name("clone/baseline");
