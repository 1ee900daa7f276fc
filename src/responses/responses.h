// The node's collector of off-chain answers to the ledger's two questions: activity
// responses (a listed validator proves it is alive during the tracker's window) and
// readiness proofs (waiting candidates prove they are ready; active validators add
// support when a candidate is up for promotion). It signs the node's own answer when one
// is due, checks and keeps the answers peers send, relays what it holds to validator
// peers at a fixed cadence, and builds the removal and registry items that the node
// hands to block proposal. The statements and their checks belong to the ledger state.
//
// Owned by the node and used on its main thread only; no thread, storage or lock of its
// own. The monotonic clock is read once per publish. Fields are public for the node's
// read-outs; only the member functions change them, so the invariants below hold:
//   - `ready_proofs` holds at most `most_ready_proofs` voters, all in
//     `expected_candidates`; every held signature passed the ledger's check;
//   - `readiness_tip` is the state's readiness tip at the last advance, and the
//     readiness maps belong to it.
//
// Error words, in the order each operation checks them:
//   publish: Activity::statement's, the key's and Activity::verify's errors (own
//            activity response); readiness_statement's, the key's and
//            verify_readiness's errors (own readiness proof)
//   receive: "response fields", "voter", "identifier", "response signature"; then for
//            "activity": "inactive window", "stale activity", Activity::verify's
//            errors; for "readiness": "missing challenge", "stale challenge",
//            "unrequested proof", verify_readiness's errors; any other kind
//            "response kind"
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/key.h"
#include "lib/clock.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "peers/send.h"
#include "protocol/state.h"

namespace veloran::responses {

// The mesh's send; a message that was not queued is offered again in a later relay
// round.
using peers::Send;

inline constexpr std::chrono::milliseconds activity_interval{250};
inline constexpr std::chrono::milliseconds readiness_interval{100};
// Candidate proofs one registry block carries at most.
inline constexpr std::size_t most_ready_proofs = 16;

// Voter identifier -> signature (base64 text), in byte order of the voter.
using Signatures = std::map<std::string, std::string, std::less<>>;

// Which voters' items each peer already has, and when the next relay round may run.
struct Relay {
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> delivered;
  std::optional<Instant> next_round;  // absent: the next round runs at once

  // Whether a round may run at `now`: false before `next_round`; otherwise the next
  // round is set `interval` later and peers missing from `peers` are forgotten.
  bool due(Instant now, std::chrono::milliseconds interval, const std::vector<std::string>& peers);
  // Notes that `peer` holds `voter`'s item.
  void seen(std::string_view peer, std::string_view voter);
  bool holds(std::string_view peer, std::string_view voter) const;

  friend bool operator==(const Relay&, const Relay&) = default;
};

struct Responses {
  // An empty collector.
  explicit Responses(Clock clock) : clock(std::move(clock)) {}
  // An empty collector brought to `state` (advance).
  static Responses create(Clock clock, const protocol::State& state);

  // Brings the collector to a newly committed state: activity responses of a window
  // that just opened are dropped, as are those of voters the tracker no longer lists or
  // lists as answered; a new readiness tip starts a new collection with the candidates
  // expected from the state's pending table.
  void advance(const protocol::State& state);

  // Signs the node's own answers when due (the key is the node's identity; its address
  // is the node's identifier) and runs the relay rounds over `peers`, in their order.
  // `now` is wall-clock Unix seconds. A signing or check failure stores nothing.
  Status publish(const protocol::State& state, const crypto::Key& key, const Send& send,
                 const std::vector<std::string>& peers, std::uint64_t now);

  // One "activity" or "readiness" message from `peer`. A failure stores nothing.
  Status receive(const protocol::State& state, std::string_view peer, std::string_view kind,
                 const json::Value& payload);

  // {"inactive": validator} for the first validator, in table order, that the tracker
  // lists as having missed, that gave no response held here and that the tracker allows
  // to be removed; nothing otherwise.
  std::optional<json::Value> removal(const protocol::State& state) const;

  // The registry item for `now` (wall-clock Unix seconds), a challenge request, or
  // nothing while none is due or the proofs are still being gathered.
  std::optional<json::Value> registry(const protocol::State& state, std::uint64_t now) const;

  // The held activity responses as an object voter -> signature.
  json::Value activity() const;

  // Forgets what `peer` holds, so that a fresh session is offered every item again.
  void reconnect(std::string_view peer);

  std::string readiness_tip;  // empty until a challenge's tip is seen
  Relay activity_relay;
  Relay readiness_relay;
  Signatures activity_answers;
  Signatures ready_proofs;
  Signatures support_proofs;
  // Candidate -> its position in the state's pending table: the candidates whose
  // proofs are accepted.
  std::map<std::string, std::uint64_t, std::less<>> expected_candidates;
  bool support_wanted = false;  // an expected candidate is up for promotion
  Clock clock;
};

// Seconds a registry block waits, while an expected candidate is up for promotion, for
// the support of every one of `validators`: a fifth of them, within 12 ... 192.
std::uint64_t support_wait(std::size_t validators);

}  // namespace veloran::responses
