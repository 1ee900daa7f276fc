// One authenticated connection and its two threads: the reader "zt-peer-in", which
// moves frames into the mesh's inbox, and the writer "zt-peer-out", which writes the
// session's queue and a keepalive after every idle period.
//
// Either thread's end shuts the socket down, which ends the other; the writer's also
// raises the closing flag, which a reader waiting for the outsiders' share watches.
// Dropping (or stopping) the session raises the flag, shuts the socket down, closes the
// queue and joins both threads before the descriptors close.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/channel.h"
#include "lib/error.h"
#include "peers/transport/frame.h"
#include "peers/transport/outbox.h"
#include "peers/transport/runtime.h"
#include "peers/transport/worker.h"
#include "platform/socket.h"

namespace veloran::peers::transport {

inline constexpr std::size_t inbox_slots = 512;
inline constexpr std::string_view keepalive_payload = "[\"ping\",null]";

using InboxSender = Sender<Incoming>;
using InboxReceiver = Receiver<Incoming>;

// A new inbox channel of 512 frames.
std::pair<InboxSender, InboxReceiver> inbox();

// Reads a socket as a transport stream.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(platform::Socket& socket) : socket_(socket) {}
  Result<std::size_t> read_some(char* buffer, std::size_t size) override { return socket_.read_some(buffer, size); }
  Status write_all(std::string_view bytes) override { return socket_.write_all(bytes); }

 private:
  platform::Socket& socket_;
};

// Where a session's ends came from; what reaping reports.
struct SessionEnd {
  std::string thread;  // "zt-peer-in" or "zt-peer-out"
  Error reason;
};

class Session {
 public:
  struct Info {
    std::string peer;
    std::uint64_t serial = 0;
    platform::Ipv4Endpoint local;
    platform::Ipv4Endpoint remote;
    bool outbound = false;
    bool outsider = false;  // the peer is not an active validator, at the start
  };

  // Starts the writer on a duplicate of the stream, then the reader on another. The
  // system's error when a duplicate or a thread cannot be made (the threads started so
  // far are stopped again).
  static Result<std::unique_ptr<Session>> start(platform::Socket stream, Info info, InboxSender inbox,
                                                const Budgets& budgets, SharedRuntime runtime);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { stop(); }

  const Info& info() const { return info_; }
  Outbox& outbox() { return outbox_; }
  // True once either thread has ended.
  bool ended() const { return reader_.finished() || writer_.finished(); }
  // Shuts the socket down, closes the queue and joins both threads; the reasons of the
  // threads' ends, the first time only.
  std::vector<SessionEnd> stop();

  // Whether the peer's next frames draw on the outsiders' share; a frame being read
  // keeps the share it began with.
  void set_outsider(bool outsider) { standing_->store(outsider); }
  bool outsider() const { return standing_->load(); }

  // The identifier the peer last advertised in a head announcement.
  std::optional<std::string> tip;

 private:
  Session(platform::Socket stream, Info info, Outbox outbox)
      : info_(std::move(info)),
        outbox_(std::move(outbox)),
        stream_(std::move(stream)),
        standing_(std::make_shared<std::atomic<bool>>(info_.outsider)),
        closing_(std::make_shared<std::atomic<bool>>(false)) {}

  Info info_;
  Outbox outbox_;
  platform::Socket stream_;
  Standing standing_;
  std::shared_ptr<std::atomic<bool>> closing_;
  Worker<Status> writer_;
  Worker<Status> reader_;
};

}  // namespace veloran::peers::transport
