#include "main/run.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "lib/clock.h"
#include "protocol/generation.h"
#include "replica/network.h"

namespace veloran::app {

namespace {

// Operators and tests read the output while the node runs: every line is flushed.
void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::chrono::milliseconds pass_wait(bool more_work, std::string_view phase) {
  if (more_work) return busy_wait;
  return phase.empty() ? idle_wait : round_wait;
}

std::string banner(const replica::Node& node) {
  return "Veloran Ostrel · Tarnwell v10 · " + std::string(protocol::rules(node.state.protocol).name) + " · блок " +
         std::to_string(node.state.height) + " · " + node.profile.identity->address().substr(0, 16);
}

Status run_node(profile::Profile profile, replica::Settings settings, platform::SignalWatcher& signals) {
  const std::shared_ptr<const std::atomic<bool>> stop = signals.catch_signals();
  VL_ASSIGN(replica::Node node,
            replica::Node::open(std::move(profile), std::move(settings), Clock::system(), replica::mesh_network));
  print_line(banner(node));
  while (!stop->load()) {
    VL_ASSIGN(const bool more_work, node.tick());
    std::this_thread::sleep_for(pass_wait(more_work, node.consensus.phase()));
  }
  return {};
}

}  // namespace veloran::app
