// The running program against what the rules and the machine allow.
// height4: the time of 20 consecutive heights of a network of 4 node processes in a
// network namespace, with the shortest interval (1 s), from one commit line of node 0 to
// the 20th after it, against 20 floors: a height waits at least the interval (block
// times are whole seconds) and at least the signing and checking of one height on its
// critical path (the leader's proposal, one prepare and one commit signed one after
// another; the proposal and the 4 prepares and 4 commits checked). A window rather than
// one height: lines that arrive together would make single heights last almost nothing.
// Goal: 0.7.
// idlecpu: the CPU time of an idle running node (one member, nothing due for ten minutes)
// serving its private API, over 10 s, against a bare loop of 45 ms sleeps over 10 s.
// Goal: 0.5.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/key.h"
#include "main/child.h"
#include "support.h"
#include "scratch.h"

namespace {

using namespace veloran;
using namespace std::chrono_literals;
using app::testing::Child;
using Seconds = std::chrono::duration<double>;

constexpr int interval = 1;
constexpr int window = 20;  // heights per iteration of height4

using bench::scratch;

bool in_namespace(benchmark::State& state) {
  static std::string why;
  static const bool entered = peers::testing::enter_fresh_network(why);
  if (!entered) state.SkipWithError(("no network namespace: " + why).c_str());
  return entered;
}

// A fresh test network of `count` members; its chain identifier.
std::string bootstrap(const std::string& dir, std::size_t count) {
  const app::testing::Finished made = app::testing::run({"--bootstrap", dir, "--count", std::to_string(count)});
  if (made.status != 0) {
    std::fprintf(stderr, "%s", made.err.c_str());
    std::abort();
  }
  return made.out.substr(0, made.out.size() - 1);
}

std::string endpoint(std::size_t i) { return std::string(peers::testing::test_host) + ":" + std::to_string(31200 + i); }

// Four nodes seeding each other, started once and kept running for every repetition.
struct Network {
  std::vector<std::unique_ptr<Child>> nodes;
  std::size_t seen = 0;  // commit lines of node 0 taken so far

  Network() {
    const std::string dir = scratch() + "/net4";
    const std::string chain = bootstrap(dir, 4);
    for (std::size_t i = 0; i < 4; ++i) {
      std::vector<std::string> arguments = {"--node",     dir + "/" + std::to_string(i), "--pin", chain, "--listen",
                                            endpoint(i), "--interval", std::to_string(interval), "--timeout", "2"};
      for (std::size_t j = 0; j < 4; ++j) {
        if (j != i) arguments.insert(arguments.end(), {"--seed", endpoint(j)});
      }
      nodes.push_back(std::make_unique<Child>(arguments));
    }
    for (int warm = 0; warm < 3; ++warm) next_height();
  }

  // Waits for node 0's next commit line, reading every node's output on the way. The
  // lines taken so far then number at least `seen` + 1 (they may come several at once).
  void next_height() {
    for (;;) {
      for (std::size_t i = 1; i < nodes.size(); ++i) (void)nodes[i]->output();
      const std::string& out = nodes[0]->output(5ms);
      std::size_t lines = 0;
      for (std::size_t at = out.find(" tip="); at != std::string::npos; at = out.find(" tip=", at + 1)) ++lines;
      if (lines > seen) {
        seen = lines;
        return;
      }
    }
  }
};

void height4_ours(benchmark::State& state) {
  if (!in_namespace(state)) return;
  static Network network;
  for (auto _ : state) {
    // From the moment a fresh line shows, to the moment the 20th after it does.
    network.next_height();
    const auto start = std::chrono::steady_clock::now();
    const std::size_t goal = network.seen + window;
    while (network.seen < goal) network.next_height();
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start).count());
  }
}

void height4_baseline(benchmark::State& state) {
  static const crypto::SharedKey key = crypto::Key::generate().value();
  const std::string bytes(512, 'h');
  const std::string signature = key->sign(bytes).value();
  for (auto _ : state) {
    double floors = 0;
    for (int height = 0; height < window; ++height) {
      const auto start = std::chrono::steady_clock::now();
      for (int sign = 0; sign < 3; ++sign) benchmark::DoNotOptimize(key->sign(bytes));
      for (int check = 0; check < 9; ++check) {
        benchmark::DoNotOptimize(crypto::verify(key->public_key(), bytes, signature));
      }
      floors += std::max<double>(interval, Seconds(std::chrono::steady_clock::now() - start).count());
    }
    state.SetIterationTime(floors);
  }
}

// CPU time of every thread of a process so far, in seconds.
double process_cpu(pid_t pid) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream stat(task.path() / "schedstat");
    unsigned long long on_cpu = 0;
    if (stat >> on_cpu) total += static_cast<double>(on_cpu) / 1e9;
  }
  return total;
}

void idlecpu_ours(benchmark::State& state) {
  if (!in_namespace(state)) return;
  static const std::string dir = scratch() + "/net1";
  static const std::string chain = bootstrap(dir, 1);
  for (auto _ : state) {
    Child node({"--node", dir + "/0", "--pin", chain, "--listen", endpoint(9), "--api-socket", dir + "/api/0.sock"});
    if (!node.wait_for("блок", 60s)) std::abort();
    std::this_thread::sleep_for(1s);  // past start-up
    const double before = process_cpu(node.pid());
    std::this_thread::sleep_for(10s);
    state.SetIterationTime(process_cpu(node.pid()) - before);
  }
}

void idlecpu_baseline(benchmark::State& state) {
  for (auto _ : state) {
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(45ms);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    state.SetIterationTime(static_cast<double>(end.tv_sec - start.tv_sec) +
                           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9);
  }
}

}  // namespace

BENCHMARK(height4_ours)->Name("height4/ours")->UseManualTime()->Iterations(1);
BENCHMARK(height4_baseline)->Name("height4/baseline")->UseManualTime()->Iterations(1);
BENCHMARK(idlecpu_ours)->Name("idlecpu/ours")->UseManualTime()->Iterations(1);
BENCHMARK(idlecpu_baseline)->Name("idlecpu/baseline")->UseManualTime()->Iterations(1);
