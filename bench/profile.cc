// The node profile against the work it cannot avoid.
// profileopen: Profile::open of a profile without a funding key (lock, genesis, marker,
// the protected key store, the ledger and journal checks) against the two
// crypto::Key::from_der imports its key store needs. Goal: at least 0.8 times as fast.
// bootstrap4: a test network of 4 members (keys, genesis, 4 profiles, the bundle)
// against the 9 key generations and the 4 journals the round engine lays down. Goal: 0.8.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "consensus/consensus.h"
#include "lib/clock.h"
#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/json/value.h"
#include "lib/message.h"
#include "platform/files.h"
#include "profile/bootstrap.h"
#include "profile/profile.h"
#include "protocol/state.h"
#include "scratch.h"

namespace {

using namespace veloran;
using bench::must;
using bench::scratch;

// A one-founder node profile on disk, with what is needed to open it again and to rebuild its
// keys.
struct OpenFixture {
  std::string dir;
  std::string chain;
  json::Value genesis;
  crypto::SharedKey owner;
  crypto::SharedKey identity;
};

// The function-local static builds the profile once, on the first call, and later calls share it.
// Callers fetch it before their timed loop, so key generation and profile creation stay out of the
// figures.
const OpenFixture& open_fixture() {
  static const OpenFixture fixture = [] {
    OpenFixture out;
    out.owner = must(crypto::Key::generate());
    out.identity = must(crypto::Key::generate());
    const crypto::SharedKey faucet = must(crypto::Key::generate());
    // The sole founder's owner and validator entries carry the public halves of the same two keys
    // that create_node receives below.
    out.genesis = json::Object{
        {"algorithm", "ML-DSA-87+SLH-DSA-SHA2-256f/AND"},
        {"faucet", crypto::b64(faucet->public_key())},
        {"founders", json::Array{json::Object{{"owner", crypto::b64(out.owner->public_key())},
                                              {"stake", 100000000000},
                                              {"validator", crypto::b64(out.identity->public_key())}}}},
        {"network", std::string(128, 'a')},
        {"protocol", "ZT-mesh-v2"},
        {"reserve", 0},
        {"time", 1700000000},
    };
    out.dir = scratch() + "/node";
    must(profile::create_node(out.dir, out.genesis, *out.owner, out.identity, nullptr));
    out.chain = digest("genesis", out.genesis);
    return out;
  }();
  return fixture;
}

void profile_open_ours(benchmark::State& state) {
  const OpenFixture& fixture = open_fixture();
  // The opened profile is a temporary that dies at the end of the statement, so each iteration
  // also times its closing, and its lock is gone before the next open.
  for (auto _ : state) benchmark::DoNotOptimize(must(profile::Profile::open(fixture.dir, fixture.chain)));
}

void profile_open_baseline(benchmark::State& state) {
  const OpenFixture& fixture = open_fixture();
  // Exported before the loop so that only the imports are timed. Each key takes two DER parts:
  // entries 0 and 1 are the owner's, 2 and 3 the identity's.
  const crypto::Secret ders[4] = {must(fixture.owner->export_der(0)), must(fixture.owner->export_der(1)),
                                  must(fixture.identity->export_der(0)), must(fixture.identity->export_der(1))};
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(crypto::Key::from_der(ders[0].view(), ders[1].view())));
    benchmark::DoNotOptimize(must(crypto::Key::from_der(ders[2].view(), ders[3].view())));
  }
}

// A folder name not used before in this run.
std::string fresh(const char* stem) {
  // One counter serves every stem and outlives a single benchmark call. The library may call a
  // benchmark several times while settling its iteration count, and a counter local to the call
  // would repeat names.
  static int next = 0;
  return scratch() + "/" + stem + std::to_string(next++);
}

void bootstrap4_ours(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = fresh("net");
    benchmark::DoNotOptimize(must(profile::bootstrap(dir, 4)));
    // Deleting the tree is housekeeping, so it runs with the clock stopped. The bootstrap result
    // has already been destroyed by then.
    state.PauseTiming();
    must(platform::remove_tree(dir));
    state.ResumeTiming();
  }
}

void bootstrap4_baseline(benchmark::State& state) {
  const OpenFixture& fixture = open_fixture();
  // Parsed once outside the loop and used for all the journals, so the baseline is not charged for
  // it.
  const protocol::State genesis = must(protocol::State::from_genesis(fixture.genesis));
  for (auto _ : state) {
    const std::string dir = fresh("journals");
    must(platform::create_directory(dir, false));
    // One key here and two for each of the 4 members make 1 + 4 * 2 = 9 generations.
    benchmark::DoNotOptimize(must(crypto::Key::generate()));
    for (int member = 0; member < 4; ++member) {
      benchmark::DoNotOptimize(must(crypto::Key::generate()));
      // Kept in a variable because the journal below is created with it; the other keys are
      // generated only for their cost.
      const crypto::SharedKey identity = must(crypto::Key::generate());
      const std::string folder = dir + "/" + std::to_string(member);
      must(platform::create_directory(folder, false));
      benchmark::DoNotOptimize(must(consensus::Consensus::create(
          folder, genesis, identity, std::chrono::seconds(profile::creation_round_timeout_seconds), Clock::system())));
    }
    state.PauseTiming();
    must(platform::remove_tree(dir));
    state.ResumeTiming();
  }
}

// Real time counts waits on the disk and work done on other threads, which the CPU time of the
// main thread would leave out.
BENCHMARK(profile_open_ours)->Name("profileopen/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(profile_open_baseline)->Name("profileopen/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bootstrap4_ours)->Name("bootstrap4/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bootstrap4_baseline)->Name("bootstrap4/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
