// The round engine that agrees on the block at height `height` + 1 on top of `tip` of
// its own copy of the ledger state: each round's leader proposes, validators prepare,
// then commit, and a round that stalls ends by a quorum of timeouts.
//
// What must survive a crash (current round, lock, valid proof, own signed messages) is
// the checkpoint, which the journal in rounds.sqlite stores before anything is signed:
// every own message goes through `sign`, which writes it into its slot and to disk
// before the signature exists, so no slot is ever signed twice, also across crashes.
// A restarted engine checks the stored checkpoint and replays its own signed messages
// through `receive`, so it counts and announces them again.
//
// Poisoning: every journal write sets `poisoned` before it starts and clears it after;
// sign clears it only once the signature is in the checkpoint. A failed write, signature
// or self-check thus leaves it set for good, and from then on everything that writes,
// signs or takes in a message fails with "journal failed"; the read-outs keep answering.
// The node must restart.
//
// The engine is owned by the replica node and used on its main thread only; it holds no
// locks. Its clock is read once per operation.
//
// Crash points (test builds, lib/crash_point.h), in the order a step reaches them:
// sign "sign.key" (slot on disk, not signed), "sign.check", "sign.save" (signature in
// memory only), "sign.remember" (signature on disk, not yet recorded or relayed);
// "enter.write", "enter.written"; "advance.write", "advance.written"; restore
// "restore.replay" (stored checkpoint adopted, own messages not yet replayed). One that
// fails leaves the engine poisoned, as the failure it stands for would.
//
// Error words, in the order each operation checks them:
//   init, create, open: "timeout", the journal's errors; open then the restore's:
//              the journal's read errors, "journal identity", "journal height",
//              "journal rollback", "checkpoint", "journal fields", "round", the
//              timeout certificate's (check_proof, fields), "presence", "leak window",
//              verify's, the lock's (fields, "identifier", "round", "journal lock",
//              "missing locked vote"), the valid proof's (fields, "round", "journal
//              proof round", the state's preview and round errors, check_proof's,
//              "journal lock value"), "journal signed", "stored proposal", "journal
//              slot", "unknown ballot kind", the state's leader errors, "journal
//              leader", "journal voter", "journal missing lock", "recovery timeout",
//              "round", "recovery window", "stored PREPARE", and receive's errors for
//              every replayed message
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
//   tick:      "journal failed", finished's, "action or activity", recovery_timeout's,
//              the state's leader errors, propose's, sign's
//   recovery_timeout: sign's
//   propose:   a re-proposal: the state's preview errors, "proof round", "proof must
//              predate proposal"; a new block: the state's propose or preview errors
//              (after "reserve quorum", those of the second attempt); then the
//              state's round errors and sign's
//   receive:   "journal failed", "unknown ballot kind", "round", the state's
//              "premature recovery or invalid round", fields' and the state's leader
//              errors, "height", "parent", "identifier", "conflicting message"; a
//              proposal: "valid round", "proposal proof round", the state's preview and
//              round errors, verify's, check_proof's and fields' (timeouts, then
//              proof), enter's; a vote: "identifier", verify's; then remember's
//   catch_up:  "journal failed", fields', "parent", "round", "proof round",
//              check_proof's, enter's
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// Takes messages out of the engine's outbox, in their order, to send them.
using Outlet = std::function<void(std::vector<Message>)>;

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
  // The engine for the next height of `state` on the journal <directory>/rounds.sqlite.
  // The state is copied; the engine keeps a share of the signer and of the clock. A
  // zero round timeout fails with "timeout".
  //
  // With `create` (create()): the file must not exist; it is made and the fresh
  // checkpoint written. Without (open()): the file must exist and its checkpoint is
  // restored. A journal of the height just committed gives way to a fresh checkpoint;
  // any other must be this chain's, this signer's and this height's, with certificates
  // that verify and a lock, valid proof and signed slots that agree. Every signed
  // message it holds is then received again, so it is counted and lands in the outbox;
  // a slot written but never signed is not replayed and stays occupied. Any error drops
  // the half-built engine.
  static Result<Consensus> init(const std::string& directory, const protocol::State& state,
                                crypto::SharedKey signer, std::chrono::milliseconds timeout, Clock clock,
                                bool create);
  static Result<Consensus> create(const std::string& directory, const protocol::State& state,
                                  crypto::SharedKey signer, std::chrono::milliseconds timeout, Clock clock);
  static Result<Consensus> open(const std::string& directory, const protocol::State& state,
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
  // hold the slot entry, and the slot stays occupied. Once the unsigned message is on
  // disk, what the outbox holds already goes to `meanwhile` (when given) while the
  // signature is made: it was recorded first, so it still travels first.
  Status sign(json::Value message, std::optional<std::string> value, bool recovery, const Outlet& meanwhile = {});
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

  // Rounds

  // One step of the round machine, called once per node step: remembers the action the
  // node wants proposed next (or none) with its activity object, starts the round clock
  // on the first action, proposes as the round's leader, prepares an eligible
  // proposal, commits on a prepare quorum it took part in, times out an expired round,
  // and signs the window-end timeout a recovery window needs. `batch` is the branch
  // engine's preferred block (or none). Returns the decided record once it is final
  // (finished()). A node that is no validator, a round clock not started, or a stage
  // not yet open is no error: nothing happens. With `early`, an own proposal is handed
  // to it together with the rest of the outbox as soon as it is signed and on disk, so it
  // travels while the own prepare is signed, and while the own prepare or commit is
  // signed the outbox recorded before it (a received proposal, the votes that make the
  // quorum) is handed to it; the outbox keeps what comes after.
  Result<std::optional<json::Value>> tick(const json::Value* action, const json::Value& activity,
                                          const json::Value* batch, const Outlet& early = {});
  // The current round's clock has run out: base timeout x (1 + a/4), a the round in the
  // untimed generations, its place in its window (at most 24) in the timed ones.
  bool expired() const;
  // Signs the timeout of the window-end round before the highest stage open now into the
  // recovery slot, when the node still needs it to move into that window (or, in the
  // leak generations, to be counted present in the window it has entered).
  Status recovery_timeout();
  // May this node prepare the tally's proposal: not against a lock that is not older
  // than the proposal's proof; a leak block only when listed in it and, without a proof,
  // only when it lists everyone present; in the leak generations a block without a
  // proof whose action is empty, a transfer or a batch only when it is the preferred
  // batch, or, without one, when it is less than 12 s old.
  bool eligible(const Tally& tally, const json::Value* batch) const;
  // The leader's proposal of the current round: a re-proposal of the value of the
  // checkpoint's valid proof, else a new block from the leak rule, the last action or
  // the batch (or the previous round's block when no action was ever given). Not
  // proposing now (period stamp of another period, pacing in a recovery window, nothing
  // to propose) is no error.
  Status propose(const json::Value* batch);
  // The name of the current step, for status output: "" while the round clock is not
  // started, else "decided", "timeout", "proposal", "commit" or "prepare".
  std::string_view phase() const;
  // The "block" of the current round's recorded proposal (JSON null when it has none),
  // or nullptr when none is recorded. Valid until the engine next changes.
  const json::Value* pending_block() const;
  // Takes every message recorded since the last drain, in recording order, for
  // relaying; the outbox is empty afterwards.
  std::vector<Message> drain();

  // Receiving

  // Checks one consensus message of a peer and records it. Stale rounds, old heights,
  // votes more than one round ahead, anything but the decided round's votes after a
  // decision, and exact duplicates are ignored without error. The checks run from the
  // cheapest: round rules first, the conflict check before the block is previewed, the
  // preview before any signature is checked. A proposal of a later round carrying the
  // timeout certificate of the round before it moves the engine there.
  Status receive(json::Value message);
  // Moves to a later round on a peer's round proof {"round", "height", "parent",
  // "timeouts"} (timed generations only). A proof not beyond the current round, or
  // arriving after the decision, changes nothing.
  Status catch_up(const json::Value& proof);
  // {"round", "height", "parent", "timeouts"} for a peer that lags behind: in the timed
  // generations from round 1 on; nothing otherwise.
  std::optional<json::Value> round_proof() const;
  // What a peer that just caught up needs: the timeouts that justified the current
  // round, rebuilt from its certificate, then every recorded message of the current
  // round and later, in key order.
  std::vector<Message> snapshot() const;
  // This node's own signed timeouts, at most three and no two equal: the previous
  // round's, rebuilt from the current round's certificate, then the ones in the
  // "timeout" and "recovery" slots.
  std::vector<json::Value> local_timeouts() const;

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
            std::chrono::milliseconds timeout, Clock clock);

  // Restore (Consensus::open): checks the stored checkpoint, adopts it and replays it.
  Status restore();
  Status check_certificates(const json::Value& stored, std::uint64_t round) const;
  Status check_lock(const json::Value& stored, std::uint64_t round) const;
  Result<std::optional<std::string>> check_valid(const json::Value& stored, std::uint64_t round,
                                                 std::uint64_t now) const;
  Status replay(std::uint64_t round, const std::optional<std::string>& valid_value);
  Status replay_slot(const std::string& name, const json::Value& message, std::uint64_t round);
  Status replay_recovery(const json::Value& recovery);
  Status replay_prepares(const json::Value& valid, const std::string& value);
  // The identifier of a block: the tip of the state it leads to.
  Result<std::string> preview_value(const json::Value& block, std::uint64_t now) const;

  // Tick steps.
  Status take_inputs(const json::Value& action, const json::Value& activity, Instant instant);
  Status prepare_and_commit(std::uint64_t round, const json::Value* batch, const Outlet& early);
  Status time_out(std::uint64_t round, std::uint64_t now);

  // Proposal steps. The block the leader proposes, its identifier and its proof round
  // with the proof; nothing when it gives up.
  struct Offer {
    json::Value block;
    std::string value;
    std::int64_t valid = -1;
    json::Value proof = json::Object{};
  };
  Result<Offer> reproposal(const json::Value& valid, std::uint64_t now) const;
  Result<std::optional<Offer>> new_block(const json::Value* batch, std::uint64_t now) const;
  std::optional<json::Value> leak_action() const;
  Result<Offer> build(const json::Value& action, std::uint64_t time, const json::Value* batch,
                      std::uint64_t now) const;

  // Reception steps.
  Status receive_proposal(json::Value message, std::uint64_t round, std::string leader, std::uint64_t now);
  Status receive_vote(json::Value message, Kind kind, std::uint64_t round, std::string sender, bool presence);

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
  std::chrono::milliseconds base_timeout_;
  std::chrono::milliseconds commit_delay_;
  Clock clock_;
  std::optional<Instant> round_started_;
  std::optional<Decision> decided_;
  json::Value checkpoint_;
  json::Value last_activity_ = json::Object{};  // given with the last action
  std::optional<json::Value> last_action_;      // what the node last wanted proposed
  crypto::SharedKey signer_;
  std::map<MessageKey, Message, KeyOrder> messages_;
  std::map<std::uint64_t, Tally> tallies_;
  bool poisoned_ = false;
};

}  // namespace veloran::consensus
