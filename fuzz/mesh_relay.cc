// Drives the vote relay with arbitrary call sequences from three peers; its tables never
// exceed their caps.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "peers/relay/relay.h"

namespace {

using namespace veloran;
using namespace veloran::peers;

// Operations pick their peer as ids[1 + n % 3], so entry 0 never connects; it still appears as a
// voter, as a parent, in the active set and as the first argument of broadcast.
const std::array<std::string, 4> ids = {std::string(128, '0'), std::string(128, 'a'), std::string(128, 'b'),
                                        std::string(128, 'c')};
const std::string tip(128, '7');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const transport::Budgets budgets = transport::Budgets::create();
  relay::Relay relay;
  // Receiving ends of the peers' outboxes. Only operation 9 drains them, so they can fill up, and
  // a disconnect leaves the entry in place.
  std::map<std::string, Receiver<transport::Outgoing>> queues;
  // Simulated time: it is read from the clock once, then moves only in operation 6, by 0 to 2550
  // ms, so the input decides when time passes.
  Instant now = std::chrono::steady_clock::now();
  std::size_t at = 0;
  // Past the end it yields zeros, so a cut-off step still runs: the single byte 3 means operation
  // 3, peer ids[1], variant 0.
  const auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const std::uint8_t op = next();
    const std::string& peer = ids[1 + next() % 3];
    const std::uint8_t variant = next();
    // One byte repeated 32 times, with eight possible values, so that calls meet the same
    // fingerprint again: variants 2 and 10 give the same one.
    const std::string fingerprint_bytes(32, static_cast<char>(variant % 8));
    switch (op % 10) {
      case 0: {
        auto [outbox, queue] = transport::Outbox::create(budgets);
        // Connecting a peer again replaces its old queue, and no disconnect has to come first.
        queues.insert_or_assign(peer, std::move(queue));
        relay.connected(peer, outbox);
        break;
      }
      case 1:
        relay.disconnected(peer, now);
        break;
      case 2:
        (void)relay.control(peer, relay::capability, now);
        break;
      case 3:
        (void)relay.control(peer, std::string(variant & 1 ? "ZT9I" : "ZT9G") + fingerprint_bytes, now);
        break;
      case 4:
        (void)relay.accepts(peer, "ZT8V" + std::to_string(variant % 16));
        break;
      case 5: {
        // Variant 18 has ids[2] as voter, from 18 % 4, and the tip as parent, from bit 16.
        const std::string& voter = ids[variant % 4];
        const json::Value message = json::Object{
            {"bft", json::Object{{"voter", voter}, {"parent", variant & 16 ? tip : ids[0]}}}};
        relay.broadcast(ids[0], message, transport::packet("ZT8V" + std::to_string(variant) + voter), false);
        break;
      }
      case 6:
        now += std::chrono::milliseconds(variant * 10);
        relay.flush(now);
        break;
      case 7:
        relay.clear_batch();
        break;
      case 8: {
        // The low four bits choose the members, bit 16 the flag and bit 32 the tip: variant 37
        // gives ids[0] and ids[2], false and the tip.
        std::set<std::string> active;
        for (std::size_t i = 0; i < ids.size(); ++i) {
          if (variant & (1u << i)) active.insert(ids[i]);
        }
        relay.set_active(active, variant & 16, variant & 32 ? tip : "");
        break;
      }
      case 9:
        // Takes up to variant % 100 messages from every queue, not just the chosen peer's, and
        // stops early at an empty one.
        for (auto& [name, queue] : queues) {
          for (int i = 0; i < variant % 100 && queue.try_receive(); ++i) {
          }
        }
        break;
    }
    // Checked after every operation with the cap read anew, so an abort points at the first step
    // that broke a bound.
    const std::size_t cap = relay.cap();
    if (relay.offer_count() > cap || relay.pending_count() > cap) std::abort();
    for (const std::string& id : ids) {
      const relay::Link* link = relay.link(id);
      // A peer without a link is skipped. The announced table follows the cap, while received and
      // has are held to a fixed 512.
      if (link != nullptr && (link->announced.size() > cap || link->received.size() > 512 || link->has.size() > 512)) {
        std::abort();
      }
    }
  }
  return 0;
}
