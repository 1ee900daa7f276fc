/*
 * One thread takes turns between the private API, the node and the console client, all of them
 * working on the same node object. Each pass of the loop answers waiting requests, steps the node,
 * flushes the API, ticks the client, and then waits for as long as `pass_wait` allows. The two
 * helpers hide whether an API socket exists, so the loop has the same shape either way.
 */
#include "main/run.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "api/api.h"
#include "http/listener.h"
#include "lib/clock.h"
#include "main/bundle.h"
#include "main/text.h"
#include "platform/files.h"
#include "protocol/generation.h"
#include "replica/network.h"

namespace veloran::app {

// Waiting work outranks the phase: with more work the wait is 1 ms even during a round, otherwise
// 6 ms for a named phase and 45 ms for an empty one.
std::chrono::milliseconds pass_wait(bool more_work, std::string_view phase) {
  if (more_work) return busy_wait;
  return phase.empty() ? idle_wait : round_wait;
}

std::string banner(const replica::Node& node, bool owner_lines) {
  std::string text = "Veloran Ostrel · Tarnwell v10 · " + std::string(protocol::rules(node.state.protocol).name) +
                     " · блок " + std::to_string(node.state.height) + " · " +
                     node.profile.identity->address().substr(0, 16) + "\n";
  if (owner_lines) {
    text += "Для внесения залога или привязки откройте вкладку «Валидатор» в кошельке.\n"
            "При длительной неактивности залог может уменьшиться. Для временной остановки нажмите Ctrl+C.\n";
  }
  return text;
}

namespace {

// Without a socket no request ever comes, and the pass's wait is a plain wait.
Result<std::optional<http::Request>> waiting_request(std::optional<http::Listener>& listener) {
  if (!listener) return std::optional<http::Request>();
  return listener->try_receive();
}

Result<std::optional<http::Request>> request_within(std::optional<http::Listener>& listener,
                                                    std::chrono::milliseconds wait) {
  if (!listener) {
    std::this_thread::sleep_for(wait);
    return std::optional<http::Request>();
  }
  return listener->receive_for(wait);
}

}  // namespace

Status run_node(profile::Profile profile, replica::Settings settings, std::optional<Client> client, const Args& args,
                platform::SignalWatcher& signals, Clock clock) {
  const std::shared_ptr<const std::atomic<bool>> stop = signals.catch_signals();
  VL_ASSIGN(replica::Node node,
            replica::Node::open(std::move(profile), std::move(settings), std::move(clock), replica::mesh_network));
  // A separate test network is never pointed at the public network's gateway.
  if (client && node.state.chain == protocol::public_test_network_chain) {
    VL_TRY(node.mesh.bootstrap(client->gateway, gateway_endpoints[0], gateway_endpoints[1]));
  }
  print(banner(node, client && !args.wallet_mode));

  std::optional<http::Listener> listener;
  if (args.api_socket) {
    VL_ASSIGN(http::Listener listening, http::listen(*args.api_socket));
    listener.emplace(std::move(listening));
  }
  // Declared after the node and the listener: dropped first, with its parked requests.
  api::Api api;

  while (!stop->load()) {
    // The pass's wait can answer one more request, so a pass handles at most nine, and 20 waiting
    // requests need at least three passes.
    for (std::size_t taken = 0; taken < requests_per_pass; ++taken) {
      VL_ASSIGN(std::optional<http::Request> request, waiting_request(listener));
      if (!request) break;
      VL_TRY(api.handle(node, std::move(*request)));
    }
    // Read before the step, because the step itself may raise it: 41 before and 42 after turns the
    // next wait into 1 ms.
    const std::uint64_t height = node.state.height;
    VL_ASSIGN(bool more_work, node.tick());
    // A step that committed a block leaves the next height's proposal due at once.
    more_work = more_work || node.state.height != height;
    // Flushed ahead of the client's tick, whose stop request leaves the loop at once.
    VL_TRY(api.flush(node));
    if (client) {
      VL_ASSIGN(const bool stop_asked, client->tick(node));
      if (stop_asked) break;
    }
    VL_ASSIGN(std::optional<http::Request> request,
              request_within(listener, pass_wait(more_work, node.consensus.phase())));
    if (request) VL_TRY(api.handle(node, std::move(*request)));
  }
  // The path comes from the node because `profile` was moved into it above.
  if (client) (void)platform::remove_file(node.profile.dir + "/wallet-status.json");
  return {};
}

}  // namespace veloran::app
