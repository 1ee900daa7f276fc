#include "main/run.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

#include "api/api.h"
#include "http/listener.h"
#include "lib/channel.h"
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

Status run_node(profile::Profile profile, replica::Settings settings, const std::optional<std::string>& api_socket,
                platform::SignalWatcher& signals) {
  const std::shared_ptr<const std::atomic<bool>> stop = signals.catch_signals();
  VL_ASSIGN(replica::Node node,
            replica::Node::open(std::move(profile), std::move(settings), Clock::system(), replica::mesh_network));
  print_line(banner(node));

  // Without a socket the requests come from a channel that never delivers and never
  // closes, so the pass's wait is a plain wait.
  auto [never_sends, never_delivers] = make_channel<http::Request>(1);
  std::optional<http::Listener> listener;
  if (api_socket) {
    VL_ASSIGN(http::Listener listening, http::listen(*api_socket));
    listener.emplace(std::move(listening));
  }
  Receiver<http::Request>& requests = listener ? listener->requests() : never_delivers;
  // Declared after the node and the listener: dropped first, with its parked requests.
  api::Api api;

  while (!stop->load()) {
    for (std::size_t taken = 0; taken < requests_per_pass; ++taken) {
      std::optional<http::Request> request = requests.try_receive();
      if (!request) break;
      VL_TRY(api.handle(node, std::move(*request)));
    }
    VL_ASSIGN(const bool more_work, node.tick());
    VL_TRY(api.flush(node));
    if (std::optional<http::Request> request = requests.receive_for(pass_wait(more_work, node.consensus.phase()))) {
      VL_TRY(api.handle(node, std::move(*request)));
    } else if (requests.closed()) {
      return fail("API stopped");
    }
  }
  return {};
}

}  // namespace veloran::app
