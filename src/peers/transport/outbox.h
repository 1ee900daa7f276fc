// The sending side of one session: a queue of at most 96 packets, charged against the
// session's own byte counter and the mesh's shared outbound counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/channel.h"
#include "peers/transport/budget.h"
#include "peers/transport/frame.h"

namespace veloran::peers::transport {

inline constexpr std::size_t queue_slots = 96;

// One queued packet with the bytes it holds on both counters until it is written or
// the queue is dropped.
struct Outgoing {
  Packet packet;
  Permit session_permit;
  Permit shared_permit;
};

// Cloneable: the mesh and the relay queue into the same session through their clones.
class Outbox {
 public:
  // A new session queue and its receiving end, for the session's writer.
  static std::pair<Outbox, Receiver<Outgoing>> create(const Budgets& budgets);

  // Queues the packet without waiting; false, with no budget left taken, when the queue
  // holds 96 packets, the packet exceeds limit + 4 bytes, the session would hold more
  // than 2 × limit bytes or all sessions more than 4 × limit, or the queue is closed.
  bool queue(const Packet& packet);

  // Closes the queue: the writer ends once it finds it empty, later queue calls fail.
  void close() { sender_.close(); }
  std::uint64_t queued() const { return queued_->load(); }

 private:
  Outbox(Sender<Outgoing> sender, Counter queued, Budgets budgets)
      : sender_(std::move(sender)), queued_(std::move(queued)), budgets_(std::move(budgets)) {}

  Sender<Outgoing> sender_;
  Counter queued_;
  Budgets budgets_;
};

}  // namespace veloran::peers::transport
