/*
 * Charges a packet to two byte counters, the session's and the shared one, before it enters a
 * bounded channel; both permits travel with the packet.
 */
#include "peers/transport/outbox.h"

namespace veloran::peers::transport {

std::pair<Outbox, Receiver<Outgoing>> Outbox::create(const Budgets& budgets) {
  auto [sender, receiver] = make_channel<Outgoing>(queue_slots);
  return {Outbox(std::move(sender), std::make_shared<std::atomic<std::uint64_t>>(0), budgets), std::move(receiver)};
}

bool Outbox::queue(const Packet& packet) {
  if (sender_.size() >= queue_slots) return false;
  const std::uint64_t limit = budgets_.current_limit();
  const std::uint64_t length = packet->size();
  if (length - prefix_size > limit) return false;  // packets always carry their prefix
  std::optional<Permit> session = Permit::take(queued_, length, saturating_mul(2, limit));
  if (!session) return false;
  // A refusal here drops the session permit, which gives its bytes back. With limit 1000, a second
  // queued 1004-byte packet already fails above: 2008 exceeds 2000.
  std::optional<Permit> shared = Permit::take(budgets_.outbound, length, saturating_mul(4, limit));
  if (!shared) return false;
  return sender_.try_send(Outgoing{packet, std::move(*session), std::move(*shared)});
}

}  // namespace veloran::peers::transport
