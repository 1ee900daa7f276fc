// The light service: lets a wallet that keeps no ledger check its account against the
// validators' signatures. For the node's current head every validator builds the account
// tree (light/tree.h), signs its root (its vote) and exchanges votes with the other
// validators in "light" peer messages; the gathered votes make the head's certificate.
// Beside the head data it keeps, for every committed block, the heights at which each
// account changed, the block of each payment and the heights of set-changing blocks,
// and answers the wallet's queries over all of it.
//
// "light" payloads: a request {"tip": T} asks the receiver for its votes at head T; a
// vote {"signature": S, "tip": T, "voter": V} is V's signature over Tree::statement.
//
// Nothing is stored on disk: the node replays every stored block through `track` at
// start. Owned by the node and used on its main thread only; no locks (the own vote is
// signed on a thread of its own, which touches nothing here). The monotonic
// clock is read once per publish. Fields are public for the node's read-outs; only the
// member functions change them, so every voter in `votes` is a validator of the state
// last tracked and every stored vote passed its signature check.
//
// Error words, in the order each operation checks them:
//   track:   "encoding" (a payment too short for its layout, a faucet or owner key that
//            is not base64 of a public key) with base64 decoding's errors, "SPKI",
//            payment_id's errors
//   publish: "signer mismatch", the key's errors
//   receive: "stale" (height 0, a sender that is no validator, another tip), "stale"
//            (a vote before the tree), "voter", the signature check's errors
//   cert:    "unavailable"
//   get:     "missing", "identifier", "stale", then by kind: "integer" or "empty
//            number" and "missing" (accounts), "unavailable" and "identifier"
//            (account), "identifier" and number's (history), cert's (certificate)
//   number:  "empty number", "integer"
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/key.h"
#include "lib/clock.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "light/tree.h"
#include "peers/send.h"
#include "protocol/state.h"

namespace veloran::light {

// The mesh's send; a message that was not queued is offered again on a later pass.
using peers::Send;

inline constexpr std::chrono::milliseconds publish_interval{250};
inline constexpr std::size_t page_size = 512;      // accounts per page
inline constexpr std::size_t inline_votes = 256;   // most votes the head answer carries
inline constexpr std::size_t history_window = 10;  // heights per history answer

// What tracking a block reads from its action's bytes: for each payment, transfer or
// redemption it carries, in order, the payment's identifier and the accounts it touched
// (first the paying side), up to the first element that fails, with that failure
// (track's errors). A function of the action and the faucet's key, fixed at genesis, so
// it may be worked out ahead, off the thread that tracks.
struct Footprint {
  struct Element {
    std::string payment;
    std::string first;
    std::string second;
  };
  std::vector<Element> elements;
  Status error;
};

// The footprint of `action` (null when absent); `faucet` is the state's faucet key.
Footprint footprint(std::string_view faucet, const json::Value& action);
// The same footprint, with the binary payments that the state's payment cache holds
// taken from there rather than decoded and hashed again, and the elements of a batch
// worked out side by side on the worker pool.
Footprint footprint(const protocol::State& state, const json::Value& action);

struct Light {
  explicit Light(Clock clock) : clock(std::move(clock)) {}

  // Takes in one accepted block: `state` is the state after it, `action` its "action"
  // (null when absent). Clears the head data, then records the height as set-changing
  // when the action is of such a kind, and for every payment, transfer or redemption
  // it carries the payment's block and the accounts it touched. What was recorded
  // before an error stays.
  Status track(const protocol::State& state, const json::Value& action);
  // track() with the footprint of `action` worked out already.
  Status track(const protocol::State& state, const json::Value& action, Footprint footprint);

  // One publication pass, at most every 250 ms and never at height 0: builds the tree
  // when missing and, when the node is a validator, starts signing its vote on a thread
  // of its own, then asks each of `peers` (in order) once for its votes and hands each
  // requesting peer one vote it lacks. The vote joins `votes` on the first call after
  // it is signed, which then runs a pass at once; a failed signature drops the tree, so
  // that the next pass builds and signs again. A failed build stores nothing and sends
  // nothing.
  Status publish(const protocol::State& state, const crypto::SharedKey& key, const Send& send,
                 const std::vector<std::string>& peers);
  // Whether the own vote of the current head is still being signed.
  bool signing() const { return own_vote.valid(); }

  // One "light" message from `peer`: a request, or a vote checked against this node's
  // own root. A failure changes nothing.
  Status receive(const protocol::State& state, std::string_view peer, const json::Value& payload);

  // {"reserve", "root", "votes"} of the certified head: the votes by stake descending
  // (ties by identifier), on "ZT-mesh-v9" and "ZT-mesh-v10" only as many as reach the
  // threshold. Built anew on every call.
  Result<json::Value> cert(const protocol::State& state) const;

  // Whether the head is certified: a tree and votes holding the state's threshold.
  bool ready(const protocol::State& state) const;

  // A wallet query: the path segments kind, tip, then the kind's parameters ("head",
  // "certificate", "accounts" page, "account" identifier, "payment" identifier,
  // "history" identifier before). Only the node's own tip is answered.
  Result<json::Value> get(const protocol::State& state, const std::vector<std::string>& segments) const;

  // The height of the block that held the payment.
  std::optional<std::uint64_t> receipt(std::string_view payment) const;

  // Forgets the peer's request and that it was asked, for a fresh session.
  void reconnect(std::string_view peer);

  std::vector<std::uint64_t> changes;   // heights of set-changing blocks, ascending
  std::optional<Tree> tree;             // of the current head, once published
  std::optional<Instant> next_publish;  // absent: the next call publishes
  // Account identifier -> heights of the blocks that touched it, ascending.
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> history;
  // Payment identifier -> height of the block that held it.
  std::map<std::string, std::uint64_t, std::less<>> payments;
  std::set<std::string, std::less<>> asked;  // peers sent the request for this head
  // Peer that asked for votes -> the voters whose votes it has.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> requests;
  // Validator identifier -> its vote for this head (base64 signature text).
  std::map<std::string, json::Value, std::less<>> votes;
  Clock clock;

 private:
  // The own vote, as `own`'s, once signed, when it is; an error of the signature drops
  // the tree.
  Result<bool> take_own_vote(const std::string& own);

  // The own vote of the current head while it is signed: the main thread goes on with
  // the round meanwhile; a copy of the service shares it. Dropping the last one waits
  // for the signature.
  std::shared_future<Result<std::string>> own_vote;

  std::uint64_t gathered(const protocol::State& state) const;
  json::Value head(const protocol::State& state) const;
  Result<json::Value> page(const protocol::State& state, std::string_view number) const;
  Result<json::Value> proof(const protocol::State& state, std::string_view address) const;
  Result<json::Value> heights(std::string_view address, std::string_view before) const;
};

// A decimal number of 1 to 12 digits without a leading zero ("0" itself is one):
// "empty number" for an empty text, "integer" for anything else.
Result<std::uint64_t> number(std::string_view text);

}  // namespace veloran::light
