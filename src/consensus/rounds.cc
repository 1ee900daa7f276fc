// The clock-driven side of the engine: the round tick, time-outs, recovery windows and
// the read-outs the node watches.
#include <algorithm>
#include <utility>

#include "consensus/consensus.h"
#include "protocol/values.h"

namespace veloran::consensus {

namespace {

// A timed round waits longer the later it comes in its window, up to this many steps.
constexpr std::uint64_t longest_timed_growth = 24;
// A proposal of transfers without a proof is prepared only this fresh (seconds).
constexpr std::uint64_t fresh_block_seconds = 12;

// A key counts as held as soon as it exists, so a slot whose message was stored without a
// signature is occupied too.
bool holds(const json::Value& object, std::string_view key) { return object.find(key) != nullptr; }

// The "round" of a slot or lock entry, when it is an integer.
std::optional<std::int64_t> round_of(const json::Value& entry) { return member(entry, "round").as_i64(); }

}  // namespace

// Runs one pass over the current round: recovery timeout, own proposal, own prepare and commit,
// then the ordinary timeout. An empty result means there was nothing to do, either because this
// node is not a validator, no round has started, the round's stage is not available yet, or the
// round changed on the way.
Result<std::optional<json::Value>> Consensus::tick(const json::Value* action, const json::Value& activity,
                                                   const json::Value* batch, const Outlet& early) {
  // sign leaves this flag set when its journal write or signature check fails, and from then on no
  // tick may sign again.
  if (poisoned_) return fail("journal failed");
  if (decided_) return finished();
  if (!state_.validators.contains(own())) return std::optional<json::Value>();
  const std::uint64_t now = clock_.now();
  // Without an action the tick can carry on a round that is already running, but it cannot start
  // one.
  if (action != nullptr) {
    VL_TRY(take_inputs(*action, activity, clock_.instant()));
  } else if (!round_started_) {
    return std::optional<json::Value>();
  }

  const std::uint64_t round = this->round();
  if (state_.available_stage(now) < state_.recovery_stage(round)) return std::optional<json::Value>();
  if (state_.leak_enabled() && round >= window_rounds) {
    VL_TRY(recovery_timeout());
    // Signing the recovery timeout also records it, which can complete a quorum and enter a later
    // round. The local round would then be stale, so the rest waits for the next tick.
    if (this->round() != round) return std::optional<json::Value>();
  }
  VL_ASSIGN(const std::string leader, state_.leader(round));
  if (leader == own() && !tallies_.contains(round) && !holds(member(checkpoint_, "signed"), "proposal")) {
    VL_TRY(propose(batch));
    // The proposal goes out here, before the work on the own prepare begins.
    if (early) early(drain());
  }
  VL_TRY(prepare_and_commit(round, batch, early));
  VL_TRY(time_out(round, now));
  // A signed timeout may lack the window-end timeout that moves the network on.
  if (timed(state_) && this->round() == round && !decided_ && holds(member(checkpoint_, "signed"), "timeout")) {
    VL_TRY(recovery_timeout());
  }
  return finished();
}

Status Consensus::take_inputs(const json::Value& action, const json::Value& activity, Instant instant) {
  if (!action.is_object() || !activity.is_object()) return fail("action or activity");
  if (!last_action_ || *last_action_ != action) last_action_ = action;
  if (last_activity_ != activity) last_activity_ = activity;
  // Set only when empty, so repeated ticks with new inputs do not push back the round's deadline.
  if (!round_started_) round_started_ = instant;
  return {};
}

// Steps 8 and 9 of the tick: each re-reads the tally and the decision, since the own
// prepare can complete a quorum.
Status Consensus::prepare_and_commit(std::uint64_t round, const json::Value* batch, const Outlet& early) {
  auto found = tallies_.find(round);
  if (found == tallies_.end() || decided_) return {};
  if (!holds(member(checkpoint_, "signed"), "prepare") && eligible(found->second, batch)) {
    VL_ASSIGN(const std::string leader, this->leader());
    // Stored before sign so that its first journal write holds the proposal together with the
    // prepare. After a restart, replay needs the proposal first to open the tally that the prepare
    // counts in. A leader has its proposal in its signed slot already.
    if (leader != own()) members().set("proposal", *found->second.proposal);
    const std::string value = found->second.value;
    VL_TRY(sign(vote(Kind::prepare, round, own(), value), value, false, early));
  }

  found = tallies_.find(round);
  if (found == tallies_.end() || decided_ || holds(member(checkpoint_, "signed"), "commit")) return {};
  const Tally& tally = found->second;
  // The own prepare must be among those counted, so a node never commits to a block it did not
  // prepare, even when the others alone form a quorum.
  if (!tally.prepared || !tally.prepares.contains(own()) ||
      !quorum(*this, tally.prepares, round, &member(*tally.proposal, "block"))) {
    return {};
  }
  const std::string value = tally.value;
  // The lock goes into the checkpoint before the commit is signed, so one write stores both.
  // Restoring fails if a lock of the current round has no matching commit, or the commit no
  // matching lock.
  members().set("lock", json::Object{{"round", round}, {"value", value}});
  return sign(vote(Kind::commit, round, own(), value), value, false, early);
}

Status Consensus::time_out(std::uint64_t round, std::uint64_t now) {
  if (round >= max_round || decided_ || !expired()) return {};
  if (holds(member(checkpoint_, "signed"), "timeout")) return {};
  const std::optional<std::int64_t> recovery = round_of(member(checkpoint_, "recovery"));
  // The recovery slot can already hold the timeout of this very round, and a second one would add
  // nothing.
  if (recovery && *recovery == static_cast<std::int64_t>(round)) return {};
  if (state_.recovery_stage(round + 1) > state_.available_stage(now)) return {};
  return sign(vote(Kind::timeout, round, own()), std::nullopt, false);
}

// The limit grows by a quarter of the base for each step. A timed round 4 places into its window
// waits twice the base, and from place 24 on it stays at seven times the base. Untimed rounds use
// the round number itself, without a cap.
bool Consensus::expired() const {
  const Instant instant = clock_.instant();
  const std::uint64_t round = this->round();
  const std::uint64_t steps = timed(state_) ? std::min(round % window_rounds, longest_timed_growth) : round;
  const double elapsed = round_started_ ? std::chrono::duration<double>(instant - *round_started_).count() : 0.0;
  const double limit = std::chrono::duration<double>(base_timeout_).count() * (1.0 + 0.25 * static_cast<double>(steps));
  return elapsed >= limit;
}

// Signs the timeout of the last round before the window that the clock has made available; for
// stage 2 that is round 2 * window_rounds - 1. A node behind that window signs to help the network
// move there, while a node already in it signs, under the leak rules, to be listed as present.
Status Consensus::recovery_timeout() {
  const std::uint64_t stage = state_.available_stage(clock_.now());
  // Stage 0 has no earlier window, and the unsigned window - 1 below would wrap.
  if (stage == 0) return {};
  const std::uint64_t window = stage * window_rounds;
  const bool presence = state_.leak_enabled() && this->window() == window;
  if (!presence && (stage <= state_.recovery_stage(round()) || round() >= window - 1)) return {};
  const std::uint64_t window_end_round = window - 1;
  const std::optional<std::int64_t> held = round_of(member(checkpoint_, "recovery"));
  // Rounds in the recovery slot only rise. sign rejects an equal or lower one as an error, so that
  // case ends quietly here.
  if (held && *held >= static_cast<std::int64_t>(window_end_round)) return {};
  if (presence && holds(member(checkpoint_, "presence"), own())) return {};
  return sign(vote(Kind::timeout, window_end_round, own()), std::nullopt, true);
}

// Decides whether the own prepare may go to this proposal. A missing "valid" counts as -1, meaning
// no earlier proof.
bool Consensus::eligible(const Tally& tally, const json::Value* batch) const {
  const json::Value& proposal = *tally.proposal;
  const json::Value& block = member(proposal, "block");
  const json::Value& action = member(block, "action");
  const std::int64_t valid = member(proposal, "valid").as_i64().value_or(-1);

  // A locked node follows only a proof newer than its lock.
  const json::Value& lock = member(checkpoint_, "lock");
  // The locked block itself passes whatever its proof. With a lock from round 3, a different block
  // is refused at valid 3 and passes this check at valid 4.
  if (!lock.is_null() && member(lock, "value") != json::Value(tally.value)) {
    const std::optional<std::int64_t> locked = round_of(lock);
    if (!locked || *locked >= valid) return false;
  }

  if (const json::Value* leak = action.find("leak")) {
    const std::uint64_t leak_round = member(action, "leakRound").as_u64().value_or(window_rounds);
    if (leak->find(own()) == nullptr) return false;
    // A proof from an earlier round replaces the presence check. Without one, the leak must belong
    // to the current window and list every voter this node has seen present; it may list more.
    if (valid >= 0) return true;
    const json::Object* present = member(checkpoint_, "presence").as_object();
    if (leak_round != window() || present == nullptr) return false;
    return std::all_of(present->begin(), present->end(),
                       [&](const json::Object::Member& entry) { return leak->find(entry.first) != nullptr; });
  }

  const json::Object* operation = action.as_object();
  const bool plain = (operation != nullptr && operation->empty()) || protocol::is_transfer(action) ||
                     holds(action, "batch");
  if (valid < 0 && state_.leak_enabled() && plain) {
    // A batch given by the caller must match the whole block exactly, and the age check is then
    // skipped.
    if (batch != nullptr) return *batch == block;
    const std::uint64_t now = clock_.now();
    const std::uint64_t time = member(block, "time").as_u64().value_or(0);
    // A block time ahead of the clock counts as age 0 instead of wrapping. With time 100, the
    // block passes at 111 and is refused at 112.
    return (now > time ? now - time : 0) < fresh_block_seconds;
  }
  return true;
}

// The order of the tests matters: a decision hides a timeout, and a timeout hides how far the
// votes had come.
std::string_view Consensus::phase() const {
  if (!round_started_) return "";
  if (decided_) return "decided";
  if (holds(member(checkpoint_, "signed"), "timeout")) return "timeout";
  if (!tallies_.contains(round())) return "proposal";
  const std::optional<std::int64_t> valid = round_of(member(checkpoint_, "valid"));
  if (valid && *valid == static_cast<std::int64_t>(round())) return "commit";
  return "prepare";
}

// The empty sender sorts first, so the search lands on the round's first proposal if there is one.
// The pointer leads into the recorded message and must not be kept across a round change, which
// drops old messages.
const json::Value* Consensus::pending_block() const {
  const auto found = messages_.lower_bound(KeyOrder::View{round(), Kind::proposal, ""});
  if (found == messages_.end() || found->first.round != round() || found->first.kind != Kind::proposal) {
    return nullptr;
  }
  return &member(*found->second, "block");
}

// Leaves the outbox empty, so each queued message is handed out once.
std::vector<Message> Consensus::drain() { return std::exchange(outbox_, {}); }

}  // namespace veloran::consensus
