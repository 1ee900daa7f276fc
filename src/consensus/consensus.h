// The round engine that agrees on the block at height `height` + 1 on top of `tip` of
// its own copy of the ledger state: each round's leader proposes, validators prepare,
// then commit, and a round that stalls ends by a quorum of timeouts.
//
// What must survive a crash (current round, lock, valid proof, own signed messages) is
// the checkpoint, which the journal in rounds.sqlite stores before anything is signed:
// every own message goes through `sign`, which writes it into its slot and to disk
// before the signature exists, so no slot is ever signed twice, also across crashes.
//
// Poisoning: every journal write sets `poisoned` before it starts and clears it after;
// sign clears it only once the signature is in the checkpoint. A failed write, signature
// or self-check thus leaves it set for good, and from then on everything that writes or
// signs fails with "journal failed"; the read-outs keep answering. The node must restart.
//
// The engine is owned by the replica node and used on its main thread only; it holds no
// locks. Its clock is read once per operation.
//
// Crash points (test builds, lib/crash_point.h), in the order a step reaches them:
// sign "sign.key" (slot on disk, not signed), "sign.check", "sign.save" (signature in
// memory only), "sign.remember" (signature on disk, not yet recorded or relayed);
// "enter.write", "enter.written"; "advance.write", "advance.written". One that fails
// leaves the engine poisoned, as the failure it stands for would.
//
// Error words, in the order each operation checks them:
//   create:    "timeout", the journal's errors
//   statement: "vote value" (prepare, commit); "proposal value", "proposal round",
//              "unknown signature domain" (proposal, timeout); the state's leader and
//              vote statement errors
//   verify:    "not an active voter", "signature", "vote value", then the signature
//              check's errors
//   sign:      "unknown ballot kind", "round", "recovery slot", "occupied recovery",
//              "occupied", statement errors, "journal failed", the journal's, the key's
//              and verify's errors, then remember's
//   save:      "journal failed", the journal's errors
//   enter:     "round", "timeout proof", "journal failed", the journal's errors
//   check_proof: the state's "premature recovery or invalid round", "proof",
//              "no quorum", verify's errors
//   remember:  "missing tip" (a proposal without its block identifier), enter's errors
//   advance:   "height", "conflicting decision", "journal failed", the journal's errors
//   finished:  the state's compact errors
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/journal/journal.h"
#include "consensus/messages.h"
#include "crypto/key.h"
#include "lib/clock.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "protocol/state.h"

namespace veloran::consensus {

class Consensus;

// The votes of one round whose proposal has been recorded.
struct Tally {
  std::string value;      // identifier of the proposed block; votes count only for it
  json::Object prepares;  // voter -> prepare signature, counted prepares only
  json::Object commits;   // voter -> commit signature; every voter is also in prepares
  Message proposal;       // the shared copy recorded in the engine's messages
  std::uint64_t threshold = 0;  // stake both phases need
  std::uint64_t prepare_weight = 0;
  std::uint64_t commit_weight = 0;
  bool prepared = false;  // the prepare quorum was reached (once, for good)

  // Counts the sender's recorded prepare of the round, and then its commit, when they
  // name `value`. Idempotent; a commit counts only with or after the same sender's
  // prepare. In a leak block only voters of its "leak" object count.
  void count(const Consensus& engine, std::uint64_t round, std::string_view sender);
};

// Whether the voters of `votes` carry the stake the round needs. With a block (prepare
// and commit quorums) an upgrade to "ZT-mesh-v5" is judged at round 0 and a leak block
// needs a maintenance quorum of voters all listed in its "leak" object; without one
// (timeout quorums) recovery rounds of the leak generations need a maintenance quorum.
bool quorum(const Consensus& engine, const json::Value& votes, std::uint64_t round, const json::Value* block);

// A commit quorum formed in `round`; the record is final at `final_at`, or earlier once
// every validator has committed.
struct Decision {
  std::uint64_t round = 0;
  Instant final_at;
};

class Consensus {
 public:
  // The engine for the next height of `state` with a new journal: makes
  // <directory>/rounds.sqlite, which must not exist, and writes the fresh checkpoint.
  // The state is copied; the engine keeps a share of the signer. A zero round timeout
  // fails with "timeout".
  static Result<Consensus> create(const std::string& directory, const protocol::State& state,
                                  crypto::SharedKey signer, std::chrono::milliseconds timeout, Clock clock);

  Consensus(Consensus&&) noexcept = default;
  Consensus& operator=(Consensus&&) noexcept = default;
  Consensus(const Consensus&) = delete;
  Consensus& operator=(const Consensus&) = delete;

  // Messages

  // An unsigned prepare, commit or timeout for the height being decided:
  // {"kind", "round", "voter", "height": height + 1, "parent": tip}, plus "value" when
  // given. Never called for proposals.
  json::Value vote(Kind kind, std::uint64_t round, std::string_view voter,
                   std::optional<std::string_view> value = std::nullopt) const;
  // The bytes a message of that kind signs. Prepares and commits sign the state's vote
  // statement; proposals and timeouts sign [chain, epoch, height + 1, tip, round, voter]
  // (a proposal adds its value and valid round) under the kind's name and the
  // generation's suffix.
  Result<std::string> statement(Kind kind, std::uint64_t round, std::string_view voter,
                                std::optional<std::string_view> value, std::optional<std::int64_t> valid) const;
  // Checks one signature (a JSON text) of an active validator over its statement.
  Status verify(Kind kind, std::uint64_t round, std::string_view voter, std::optional<std::string_view> value,
                const json::Value& signature, std::optional<std::int64_t> valid) const;

  // The current round, the first round of its window, and its leader.
  std::uint64_t round() const;
  std::uint64_t window() const { return window_start(round()); }
  Result<std::string> leader() const;

  // Signing and counting

  // Signs and records one own message (taken whole): writes the unsigned message into
  // its slot ("signed"[kind], or "recovery" with `recovery`, which takes only a timeout
  // of a window-end round newer than the one it holds) and to the journal, signs,
  // checks the signature, stores it in message and slot, writes again, and remembers
  // the message. `value` is the block identifier of a proposal, prepare or commit.
  // A failure before the last step records nothing; the checkpoint may then already
  // hold the slot entry, and the slot stays occupied.
  Status sign(json::Value message, std::optional<std::string> value, bool recovery);
  // Writes the checkpoint to the journal.
  Status save();
  // Moves to the later round r with the certificate that justifies it, persisting the
  // new round before anything can be signed in it. Keeps the messages and tallies of
  // round r - 1, drops older ones.
  Status enter(std::uint64_t round, const json::Value& certificate);
  // Checks a prepare or timeout certificate (voter -> signature) of `round`: its round
  // must be open now (the next round for a timeout certificate), it must carry a quorum
  // (a prepare certificate needs its block), and every signature must verify; one that
  // equals the recorded message of that voter needs no new check.
  Status check_proof(Kind kind, std::uint64_t round, std::optional<std::string_view> value,
                     const json::Value& certificate, const json::Value* block) const;
  // The recorded timeouts of the round: voter -> signature, in address order.
  json::Value timeouts(std::uint64_t round) const;
  // Records a verified message (received or own) under its key, relays it through the
  // outbox, counts it, and fires what it completes: a timeout quorum enters the next
  // round, a prepare quorum sets the checkpoint's "valid", a commit quorum decides.
  // `value` is the block identifier of a proposal or vote.
  Status remember(MessageKey key, json::Value message, std::optional<std::string> value);
  // The voters whose commits were counted for `value` in the decided round; empty for
  // any other round or value.
  std::vector<std::string> observed_committers(std::string_view value, std::uint64_t round) const;

  // Heights

  // Moves to the height after a committed block: `next` must be this chain at height
  // + 1, and follow the decided block when there is one. Starts over with a fresh
  // checkpoint, written to the journal.
  Status advance(const protocol::State& next);
  // The decided record certificate {"block", "round", "prepare", "commit"} in the
  // state's compact form once it is final; nothing while undecided or during the
  // commit delay while commits are still missing.
  Result<std::optional<json::Value>> finished() const;

  // Read-outs; they keep answering when poisoned.
  bool poisoned() const { return poisoned_; }
  const protocol::State& state() const { return state_; }
  const std::string& own() const { return signer_->address(); }
  const json::Value& checkpoint() const { return checkpoint_; }
  const std::map<MessageKey, Message, KeyOrder>& messages() const { return messages_; }
  const std::map<std::uint64_t, Tally>& tallies() const { return tallies_; }
  const std::vector<Message>& outbox() const { return outbox_; }
  const std::optional<Decision>& decided() const { return decided_; }
  const std::optional<Instant>& round_started() const { return round_started_; }

 private:
  Consensus(protocol::State state, journal::Journal journal, crypto::SharedKey signer,
            std::chrono::milliseconds commit_delay, Clock clock);

  json::Object& members() { return *checkpoint_.as_object(); }
  const json::Object& members() const { return *checkpoint_.as_object(); }
  // A journal write under the poison guard.
  Status guarded_write();
  // A crash point of the engine; failing in process leaves the engine poisoned, as the
  // failure it stands for would.
  Status crash(std::string_view name);
  // Timeouts: the recovery rules put window-end rounds in a class of their own.
  bool window_end_class(std::uint64_t round) const;
  // Recording steps of remember.
  void note_presence(std::uint64_t round, const MessageKey& key, const json::Value& message);
  // A sender keeps one future timeout per class, the highest: removes an older one of
  // the new timeout's class, or answers true when a newer one is held (the new one is
  // then dropped).
  bool outranked(const MessageKey& key);
  void open_tally(std::uint64_t round, Message proposal, std::string value);
  void decide(std::uint64_t round, Instant now);

  protocol::State state_;
  journal::Journal journal_;
  std::vector<Message> outbox_;  // recorded messages waiting to be relayed
  std::chrono::milliseconds commit_delay_;
  Clock clock_;
  std::optional<Instant> round_started_;
  std::optional<Decision> decided_;
  json::Value checkpoint_;
  crypto::SharedKey signer_;
  std::map<MessageKey, Message, KeyOrder> messages_;
  std::map<std::uint64_t, Tally> tallies_;
  bool poisoned_ = false;
};

}  // namespace veloran::consensus
