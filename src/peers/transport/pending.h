// One connection attempt in flight: the thread "zt-peer-hello" that dials (unless a
// socket was accepted) and runs the handshake, so that slow or hostile peers never
// block the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crypto/key.h"
#include "lib/error.h"
#include "peers/endpoint.h"
#include "peers/transport/dial.h"
#include "peers/transport/runtime.h"
#include "peers/transport/worker.h"
#include "platform/socket.h"

namespace veloran::peers::transport {

// What a successful attempt hands over: the stream, with the session's 30-second time-
// outs set, and the identifier the peer proved.
struct Authenticated {
  platform::Socket stream;
  std::string peer;
};

class Pending {
 public:
  // Starts the attempt's thread. With no accepted socket the endpoint is dialed
  // ("address" when there is none either); the peer must prove `expected` when given.
  // The system's error when the thread cannot start (an accepted socket is closed then).
  // The thread's result: Authenticated, or the first error of dialing, of the socket
  // options, or of authenticate.
  static Result<std::unique_ptr<Pending>> start(std::string chain, crypto::SharedKey key,
                                                std::optional<platform::Socket> accepted,
                                                std::optional<Endpoint> endpoint,
                                                std::optional<std::string> expected, DialFilter filter,
                                                std::optional<Plan> plan, SharedRuntime runtime);
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  // Cancels the attempt and joins its thread.
  ~Pending();

  bool simultaneous() const { return simultaneous_; }
  std::uint64_t introducer() const { return introducer_; }
  const std::optional<Endpoint>& endpoint() const { return endpoint_; }
  const std::optional<std::string>& expected() const { return expected_; }

  bool finished() const { return thread_.finished(); }
  // The thread's result; requires finished() (so it never waits).
  Result<Authenticated> join() { return thread_.join(); }

 private:
  Pending() = default;

  bool simultaneous_ = false;
  std::uint64_t introducer_ = 0;
  std::optional<Endpoint> endpoint_;
  std::optional<std::string> expected_;
  std::shared_ptr<Cancel> cancel_;
  Worker<Result<Authenticated>> thread_;
};

}  // namespace veloran::peers::transport
