// The vote relay: a vote of another validator that this node passes on goes to relay-
// capable active peers as a 36-byte announcement of its fingerprint ("ZT9I"); they ask
// for it ("ZT9G") only when they lack it. Duplicates are filtered on the way in.
//
// Modes (set_active): plain flooding (not enabled); duplicate filtering only (enabled,
// no tip); full relay (enabled with a tip: capability frames, announcements, requests
// and deliveries). Every table is bounded: `offers` and each link's `announced` hold at
// most cap = min(2n, 2240) + 64 entries for n active validators, `pending` takes new
// fingerprints only below cap, the per-peer sets and `payments` are emptied beyond 511
// entries and `seen` at 4n.
//
// Not thread-safe: the mesh calls it under its lock, from the main thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "lib/error.h"
#include "lib/hash.h"
#include "lib/json/value.h"
#include "lib/ordered_map.h"
#include "lib/clock.h"
#include "peers/transport/outbox.h"

namespace veloran::peers::relay {

using Fingerprint = Digest256;

struct FingerprintHash {
  std::size_t operator()(const Fingerprint& f) const {
    std::size_t h = 0;
    std::memcpy(&h, f.data(), sizeof h);  // already uniformly distributed
    return h;
  }
};

using FingerprintSet = std::unordered_set<Fingerprint, FingerprintHash>;

inline constexpr std::string_view capability = "[\"data\",{\"voteRelay\":\"ZT9/1\"}]";
inline constexpr std::string_view announce_magic = "ZT9I";
inline constexpr std::string_view request_magic = "ZT9G";
inline constexpr std::size_t control_size = 36;

// SHA-256 of the payload for a compact vote ("ZT8V"), a data message whose "bft" object
// starts with "block", or a data message carrying a payment; nothing for any other.
std::optional<Fingerprint> fingerprint(std::string_view payload);

// Empties the set first when it holds more than 511 entries, then inserts; true when
// the fingerprint was there already.
bool remember(FingerprintSet& set, const Fingerprint& f);

struct Entry {
  bool announce_pending = false;  // the announcement is not yet queued
  bool deliver_pending = false;   // a requested vote is not yet queued
  std::uint8_t credit = 2;        // fetches left
};

struct Link {
  OrderedMap<Fingerprint, Entry, FingerprintHash> announced;
  FingerprintSet received;  // payloads this peer sent us
  FingerprintSet has;       // fingerprints this peer announced to us
  bool capable = false;
  bool capability_sent = false;
  bool dirty = false;
};

class Relay {
 public:
  Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // A new link for the session's outbox clone, replacing the peer's earlier one; with a
  // tip, its capability frame is queued at once.
  void connected(const std::string& peer, transport::Outbox outbox);
  void disconnected(const std::string& peer, Instant now);

  // Called first for every received frame: consumed (true) or not; "relay control" for a
  // control frame of the wrong length or from a peer that never sent its capability.
  Result<bool> control(const std::string& peer, std::string_view payload, Instant now);
  // Called for every frame control did not consume; false drops it as a duplicate.
  bool accepts(const std::string& peer, std::string_view payload);
  // Sends one flooded message (its packet from transport::data) to every link.
  void broadcast(std::string_view own, const json::Value& message, const transport::Packet& packet, bool payment);
  // Asks one announcer of the fingerprint for it.
  void request(const Fingerprint& f, Instant now);
  // Sends what every link owes, then the requests that are due. Nothing without a tip.
  void flush(Instant now);
  void clear_batch() { batch_.clear(); }
  void set_active(const std::set<std::string>& active, bool enabled, const std::string& tip);

  std::size_t cap() const;
  std::size_t offer_count() const { return offers_.size(); }
  std::size_t pending_count() const { return pending_.size(); }
  const Link* link(const std::string& peer) const;
  bool enabled() const { return enabled_; }
  const std::string& tip() const { return tip_; }

 private:
  struct Request {
    std::map<std::string, std::uint8_t> announcers;  // peer → times asked
    Instant next;
  };
  struct Peer {
    transport::Outbox outbox;
    Link link;
  };

  void flush_link(Peer& peer);
  bool is_active(const std::string& peer) const { return active_.count(peer) != 0; }

  std::string tip_;
  OrderedMap<Fingerprint, transport::Packet, FingerprintHash> offers_;
  std::set<std::string> active_;
  std::unordered_map<Fingerprint, Request, FingerprintHash> pending_;
  FingerprintSet batch_;
  FingerprintSet seen_;
  FingerprintSet payments_;
  std::map<std::string, Peer> links_;
  bool enabled_ = false;
};

}  // namespace veloran::peers::relay
