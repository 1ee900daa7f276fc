/*
 * Turns an endpoint into a connected TCP socket. connect resolves the host, passes over the
 * candidates that skipped rejects and tries the others in resolver order until one accepts. With a
 * plan it first binds the local address and sleeps until the start time. A Cancel shared with
 * another thread ends that sleep or a running connect early.
 */
#include "peers/transport/dial.h"

#include <algorithm>

namespace veloran::peers::transport {

Result<platform::Ipv4Endpoint> v4(const platform::SocketAddress& address) {
  if (!address.ipv4) return fail("IPv4 only");
  return address.v4;
}

bool skipped(const platform::Ipv4Endpoint& candidate, const DialFilter& filter, bool known_peer,
             const std::vector<platform::Interface>& local) {
  const platform::Ipv4 ip = candidate.ip;
  const std::uint8_t first = ip.first_octet();
  if (first == 0 || first == 127 || (first >= 224 && first <= 239) || ip.bits == 0xffffffff ||
      ip.within(platform::ipv4(169, 254, 0, 0), 16) || candidate.port == 0) {
    return true;
  }
  if (filter.advertised && *filter.advertised == candidate) return true;
  if (candidate.port == filter.listen_port &&
      std::any_of(local.begin(), local.end(), [&](const platform::Interface& i) { return i.address == ip; })) {
    return true;
  }
  return known_peer && std::find(filter.ignored.begin(), filter.ignored.end(), ip) != filter.ignored.end();
}

Result<std::shared_ptr<Cancel>> Cancel::create() {
  VL_ASSIGN(platform::WakeUp wake, platform::WakeUp::create());
  return std::shared_ptr<Cancel>(new Cancel(std::move(wake)));
}

bool Cancel::watch(platform::Socket* socket) {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (cancelled_) return false;
  socket_ = socket;
  return true;
}

void Cancel::cancel() {
  const std::lock_guard<std::mutex> hold(mutex_);
  // Set under the mutex that watch takes: a socket registered earlier is shut down below, and a
  // later watch returns false.
  cancelled_ = true;
  wake_.signal();
  if (socket_ != nullptr) socket_->shutdown();
}

Result<platform::Socket> connect(const Endpoint& endpoint, const DialFilter& filter, bool known_peer,
                                 const std::optional<Plan>& plan, Cancel& cancel, const Runtime& runtime) {
  Result<std::vector<platform::Interface>> listed = platform::interfaces();
  // When the interfaces cannot be listed the dial goes on with an empty list, and only the
  // local-address test in skipped drops out.
  const std::vector<platform::Interface> local = listed.ok() ? std::move(listed).value() : std::vector<platform::Interface>();
  VL_ASSIGN(const std::vector<platform::SocketAddress> resolved, platform::resolve(endpoint.host, endpoint.port));
  int considered = 0;
  for (const platform::SocketAddress& address : resolved) {
    if (!address.ipv4) continue;  // IPv6 results do not count among the candidates
    // Counted before skipped runs, so passed-over addresses use up the four places too.
    if (considered++ == dial_candidates) break;
    if (skipped(address.v4, filter, known_peer, local)) continue;
    VL_ASSIGN(platform::Socket socket, platform::Socket::tcp());
    VL_TRY(socket.set_reuse_address());
    VL_TRY(socket.set_buffer_sizes(session_buffer_bytes));
    if (plan) {
      VL_TRY(socket.bind(plan->local));
      const auto left = plan->start - runtime.clock.instant();
      // Rounded up so that the wait does not fall short of the start: 1.2 ms left becomes 2 ms.
      if (left > Instant::duration::zero() &&
          cancel.wake().wait_for(std::chrono::ceil<Milliseconds>(left))) {
        return fail("cancelled");
      }
    }
    if (!cancel.watch(&socket)) return fail("cancelled");
    const Status connected = socket.connect(address.v4, runtime.timings.connect, &cancel.wake());
    // Unregistered before the socket is moved out or destroyed, or cancel would reach it through a
    // dangling pointer.
    cancel.watch(nullptr);
    if (connected.ok()) return socket;
  }
  return fail("connect failed");
}

}  // namespace veloran::peers::transport
