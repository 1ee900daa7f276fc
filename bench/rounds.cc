// The round machine's speed.
//
// height: four validators' engines on one thread, each with its own journal and ledger
// state, decide heights with real signatures and durable journal writes. They are
// stepped in turn, and what one sends reaches the others at their next step, so each
// height takes 9 signatures (the proposal, four prepares, four commits) and 36 checks
// (the signer checks each once, each of the three receivers again), one after another
// on the one thread; every validator commits, so no rule makes anyone wait (the commit
// delay ends once all have committed), and time stands still, so no round times out.
// The floor is those signatures and checks alone; ours must reach 0.8 of it. Ours stops
// with an error when a height takes other signatures than those 9.
//
// idletick: a tick with nothing to do (a round clock running, no proposal yet, not the
// leader) against one composite signature check: an idle node ticks every few
// milliseconds, so a tick must cost a hundredth of a check or less.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "consensus/consensus.h"
#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/clock.h"
#include "lib/json/value.h"
#include "simulation/genesis.h"
#include "simulation/node.h"
#include "support/temp_dir.h"

namespace {

using veloran::json::Object;
using veloran::json::Value;
namespace consensus = veloran::consensus;
namespace crypto = veloran::crypto;
namespace simulation = veloran::simulation;
using veloran::testing::TempDir;

constexpr std::size_t validators = 4;
constexpr std::uint64_t genesis_time = 1767225600;
constexpr std::size_t signatures_per_height = 9;
constexpr std::size_t checks_per_height = 4 * signatures_per_height;
constexpr std::chrono::seconds round_timeout{12};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench setup failed: %s\n", what.c_str());
  std::abort();
}

crypto::SharedKey fresh_key() {
  auto made = crypto::Key::generate();
  if (!made.ok()) die("key");
  return *std::move(made);
}

// Validator keys and the genesis document of their network, made once.
struct Network {
  std::vector<crypto::SharedKey> keys;
  Value genesis;
  Network() {
    std::vector<crypto::SharedKey> owners;
    for (std::size_t i = 0; i < validators; ++i) {
      keys.push_back(fresh_key());
      owners.push_back(fresh_key());
    }
    genesis = simulation::genesis_document(*fresh_key(), owners, keys, genesis_time);
  }
  veloran::protocol::State state() const {
    auto built = simulation::genesis_state(genesis, veloran::protocol::Generation::v10);
    if (!built.ok()) die(built.error().message());
    return *std::move(built);
  }
};

const Network& network() {
  static const Network made;
  return made;
}

void height_ours(benchmark::State& run) {
  veloran::SimulatedClock time(genesis_time);
  std::vector<std::string> addresses;
  for (const auto& key : network().keys) addresses.push_back(key->address());
  std::vector<std::unique_ptr<TempDir>> directories;
  std::vector<std::unique_ptr<simulation::Node>> nodes;
  struct Sent {
    std::size_t to;
    std::size_t from;
    simulation::Packet packet;
  };
  std::vector<Sent> in_flight;
  // (height, signer, kind, round) of every own message sent.
  std::set<std::tuple<std::uint64_t, std::size_t, std::string, std::uint64_t>> signed_messages;
  for (std::size_t i = 0; i < validators; ++i) {
    directories.push_back(std::make_unique<TempDir>());
    const veloran::protocol::State state = network().state();
    if (!consensus::Consensus::create(directories[i]->path(), state, network().keys[i], round_timeout, time.clock())
             .ok()) {
      die("journal");
    }
    simulation::Hooks hooks;
    hooks.send = [&in_flight, i](std::size_t to, simulation::Packet packet) {
      in_flight.push_back(Sent{to, i, std::move(packet)});
    };
    hooks.signed_message = [&signed_messages, i](std::uint64_t height, const Value& message) {
      signed_messages.emplace(height, i, *consensus::member(message, "kind").as_string(),
                              consensus::member(message, "round").as_u64().value_or(0));
    };
    nodes.push_back(std::make_unique<simulation::Node>(i, addresses, directories[i]->path(), network().keys[i], state,
                                                       std::vector<Value>{}, round_timeout, time.clock(),
                                                       std::move(hooks), i));
  }
  std::uint64_t height = 0;
  for (auto _ : run) {
    ++height;
    for (bool behind = true; behind;) {
      behind = false;
      for (const auto& node : nodes) {
        if (!node->step().ok()) die("step");
        behind = behind || node->state().height < height;
      }
      for (Sent& sent : in_flight) nodes[sent.to]->deliver(sent.from, std::move(sent.packet));
      in_flight.clear();
    }
    const auto first = signed_messages.lower_bound({height, 0, "", 0});
    const auto next = signed_messages.lower_bound({height + 1, 0, "", 0});
    if (static_cast<std::size_t>(std::distance(first, next)) != signatures_per_height) {
      run.SkipWithError("a height took other signatures than the floor counts");
      break;
    }
    signed_messages.erase(signed_messages.begin(), next);
  }
}

void height_baseline(benchmark::State& run) {
  const std::string message(300, 'm');
  std::vector<std::string> signatures;
  for (const auto& key : network().keys) {
    auto signature = key->sign64(message);
    if (!signature.ok()) die("sign");
    signatures.push_back(*std::move(signature));
  }
  std::vector<std::string> public_keys;
  for (const auto& key : network().keys) public_keys.push_back(crypto::b64(key->public_key()));
  for (auto _ : run) {
    for (std::size_t i = 0; i < signatures_per_height; ++i) {
      auto signature = network().keys[i % validators]->sign64(message);
      benchmark::DoNotOptimize(signature);
    }
    for (std::size_t i = 0; i < checks_per_height; ++i) {
      const std::size_t key = i % validators;
      if (!crypto::check_signature(public_keys[key], signatures[key], message).ok()) die("check");
    }
  }
}

void idletick_ours(benchmark::State& run) {
  veloran::SimulatedClock time(genesis_time);
  const veloran::protocol::State state = network().state();
  const std::string leader = *state.leader(0);
  std::size_t own = 0;
  while (network().keys[own]->address() == leader) ++own;
  TempDir directory;
  auto engine =
      consensus::Consensus::create(directory.path(), state, network().keys[own], round_timeout, time.clock());
  if (!engine.ok()) die(engine.error().message());
  const Value action = Object{};
  const Value activity = Object{};
  for (auto _ : run) {
    auto ticked = engine->tick(&action, activity, nullptr);
    if (!ticked.ok() || ticked->has_value()) die("tick");
  }
}

void idletick_baseline(benchmark::State& run) {
  const std::string message(300, 'm');
  const crypto::Key& key = *network().keys[0];
  auto signature = key.sign(message);
  if (!signature.ok()) die("sign");
  for (auto _ : run) {
    if (!crypto::verify(key.public_key(), message, *signature).ok()) die("verify");
  }
}

}  // namespace

BENCHMARK(height_ours)->Name("height/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(height_baseline)->Name("height/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(idletick_ours)->Name("idletick/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(idletick_baseline)->Name("idletick/baseline")->Unit(benchmark::kMicrosecond)->UseRealTime();
