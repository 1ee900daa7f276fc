// Dialing an endpoint: which resolved addresses may be tried, and the connect itself,
// including the simultaneous open that introductions arrange.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/error.h"
#include "lib/clock.h"
#include "peers/endpoint.h"
#include "peers/transport/runtime.h"
#include "platform/net.h"
#include "platform/socket.h"

namespace veloran::peers::transport {

// Session sockets ask for buffers this large before connecting or listening, so that
// both sides of a simultaneous open can write their 72 KB signature frame before
// either reads.
inline constexpr int session_buffer_bytes = 256 * 1024;
inline constexpr int dial_candidates = 4;

struct DialFilter {
  std::vector<platform::Ipv4> ignored;                // never dialed for a known peer
  std::optional<platform::Ipv4Endpoint> advertised;  // this node's public endpoint
  std::uint16_t listen_port = 0;
};

// A simultaneous open: bind to `local`, connect at `start`.
struct Plan {
  Instant start;
  std::uint64_t introducer = 0;  // serial of the session the introduction came through
  platform::Ipv4Endpoint local;
};

// "IPv4 only" for an address of another family.
Result<platform::Ipv4Endpoint> v4(const platform::SocketAddress& address);

// Whether a resolved candidate is passed over: a reserved address (first octet 0, 127 or
// 224-239, 255.255.255.255, 169.254.0.0/16) or port 0; the advertised endpoint; one of
// `local` on the listening port; or, for a known peer, an ignored address.
bool skipped(const platform::Ipv4Endpoint& candidate, const DialFilter& filter, bool known_peer,
             const std::vector<platform::Interface>& local);

// Lets another thread cancel a dial or handshake in progress: raising it wakes the
// connect wait and the plan's sleep, and shuts down the socket being used.
class Cancel {
 public:
  static Result<std::shared_ptr<Cancel>> create();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  // Registers the socket an attempt uses (nullptr: none); false once cancelled, and then
  // the socket is left alone.
  bool watch(platform::Socket* socket);
  void cancel();
  const platform::WakeUp& wake() const { return wake_; }

 private:
  explicit Cancel(platform::WakeUp wake) : wake_(std::move(wake)) {}
  std::mutex mutex_;
  bool cancelled_ = false;
  platform::Socket* socket_ = nullptr;
  platform::WakeUp wake_;
};

// Resolves the endpoint and connects to the first of at most 4 IPv4 results that is
// not skipped and accepts within the connect time-out. Errors: the resolver's, the
// system's (socket, address reuse, buffers, bind), "cancelled", "connect failed".
Result<platform::Socket> connect(const Endpoint& endpoint, const DialFilter& filter, bool known_peer,
                                 const std::optional<Plan>& plan, Cancel& cancel, const Runtime& runtime);

}  // namespace veloran::peers::transport
