/*
 * Turns recorded messages into quorums, decisions and round changes. remember stores a message,
 * queues it for sending and then takes one of two paths: timeouts are gathered into a certificate
 * that can enter a later round, while proposals and votes update the round's tally, which decide
 * then weighs. A tally exists only once its proposal is recorded, and votes that came earlier are
 * picked up when it opens. enter resets the per-round part of the checkpoint, writes it and drops
 * old messages. Callers must verify a message before recording it, since check_proof skips
 * signatures it finds already recorded.
 */
#include <algorithm>
#include <utility>

#include "consensus/consensus.h"

namespace veloran::consensus {

namespace {

// The "leak" entry of a block's action, or nullptr when it has none.
const json::Value* leak_of(const json::Value& block) { return member(block, "action").find("leak"); }

// A recorded message's "value" names the block.
bool names(const json::Value& message, std::string_view value) {
  const std::string* named = member(message, "value").as_string();
  return named != nullptr && *named == value;
}

}  // namespace

// Looks the sender's votes up in the recorded messages, so it can be called again at any time
// without counting weight twice. A commit counts only beside a prepare of the same sender for the
// same block. If the commit arrives first, that call adds nothing, and the call for the later
// prepare adds both.
void Tally::count(const Consensus& engine, std::uint64_t round, std::string_view sender) {
  const json::Value* leak = leak_of(member(*proposal, "block"));
  // In a leak block only the voters it lists carry weight.
  if (leak != nullptr && leak->find(sender) == nullptr) return;
  const auto& messages = engine.messages();
  const auto prepare = messages.find(KeyOrder::View{round, Kind::prepare, sender});
  if (prepare == messages.end() || !names(*prepare->second, value)) return;
  const protocol::Validator* validator = engine.state().validators.find(sender);
  if (validator == nullptr) return;
  if (!prepares.contains(sender)) {
    prepares.set(std::string(sender), member(*prepare->second, "signature"));
    prepare_weight += validator->stake;
  }
  if (commits.contains(sender)) return;
  const auto commit = messages.find(KeyOrder::View{round, Kind::commit, sender});
  if (commit != messages.end() && names(*commit->second, value)) {
    commits.set(std::string(sender), member(*commit->second, "signature"));
    commit_weight += validator->stake;
  }
}

// One threshold rule for both uses: a null block means a timeout certificate, judged by its round
// alone, while votes for a block are judged by what its action does.
bool quorum(const Consensus& engine, const json::Value& votes, std::uint64_t round, const json::Value* block) {
  const protocol::State& state = engine.state();
  if (block == nullptr) return state.has_quorum(votes, round, state.leak_enabled() && round >= window_rounds);
  const json::Value& action = member(*block, "action");
  // An upgrade into the leak generations is agreed at the normal round-0 threshold.
  if (member(action, "upgrade") == json::Value(rules(protocol::Generation::v5).name)) {
    return state.has_quorum(votes, 0, false);
  }
  const json::Value* leak = action.find("leak");
  if (leak == nullptr) return state.has_quorum(votes, round, false);
  const json::Object* voters = votes.as_object();
  if (voters == nullptr) return false;
  for (const auto& [voter, signature] : *voters) {
    // A single voter outside the leak list spoils the whole set, rather than just being left out.
    if (leak->find(voter) == nullptr) return false;
  }
  return state.has_quorum(votes, round, true);
}

Status Consensus::check_proof(Kind kind, std::uint64_t round, std::optional<std::string_view> value,
                              const json::Value& certificate, const json::Value* block) const {
  // A timeout certificate of round r is what lets a node into round r + 1.
  const std::uint64_t judged = kind == Kind::timeout ? std::min(round, max_round) + 1 : round;
  // Timeouts of round 4 are judged as round 5, both for the clock and for the quorum. remember
  // uses the same round + 1, so a certificate formed here passes the same test elsewhere.
  VL_TRY(state_.require_round(judged, clock_.now()));
  const json::Object* entries = certificate.as_object();
  if (entries == nullptr) return fail("proof");
  // The quorum comes before the signatures, so a set with too little weight costs no verification.
  // Proofs other than timeouts need their block to pick the threshold.
  if ((kind != Kind::timeout && block == nullptr) || !quorum(*this, certificate, judged, block)) {
    return fail("no quorum");
  }
  for (const auto& [voter, signature] : *entries) {
    const auto recorded = messages_.find(KeyOrder::View{round, kind, voter});
    if (recorded != messages_.end()) {
      const json::Value& message = *recorded->second;
      const bool same_value = value ? names(message, *value) : !member(message, "value").is_string();
      // The same signature on the same value was verified when it was recorded. Any difference
      // falls through to a full check.
      if (same_value && member(message, "signature") == signature) continue;
    }
    VL_TRY(verify(kind, round, voter, value, signature, std::nullopt));
  }
  return {};
}

// from_sorted needs its entries in order, which the map's order by sender provides. The loop stops
// only when the round changes, so it relies on timeouts sorting after the other kinds of a round.
json::Value Consensus::timeouts(std::uint64_t round) const {
  std::vector<json::Object::Member> votes;
  for (auto it = messages_.lower_bound(KeyOrder::View{round, Kind::timeout, ""});
       it != messages_.end() && it->first.round == round; ++it) {
    votes.emplace_back(it->first.sender, member(*it->second, "signature"));
  }
  return json::Object::from_sorted(std::move(votes));
}

bool Consensus::window_end_class(std::uint64_t round) const { return timed(state_) && window_end(round); }

// Only timeouts of the last round before the current window prove presence in it. The entry is set
// in memory and reaches the journal with the next checkpoint write.
void Consensus::note_presence(std::uint64_t current, const MessageKey& key, const json::Value& message) {
  if (!state_.leak_enabled() || key.round + 1 != window_start(current)) return;
  members().find("presence")->as_object()->set(key.sender, member(message, "signature"));
}

// Keeps one timeout per sender and class for rounds ahead of the current one, so a sender cannot
// fill the map with future rounds. At round 5 with a timeout for 7 held, one for 6 is dropped,
// while one for 9 erases the 7 and takes its place. Window-end timeouts form a class of their own,
// so an ordinary later timeout does not displace them.
bool Consensus::outranked(const MessageKey& key) {
  const bool window_end_timeout = window_end_class(key.round);
  for (auto it = messages_.lower_bound(KeyOrder::View{round() + 1, Kind::proposal, ""}); it != messages_.end(); ++it) {
    const MessageKey& held = it->first;
    if (held.kind != Kind::timeout || held.sender != key.sender || window_end_class(held.round) != window_end_timeout) {
      continue;
    }
    if (held.round > key.round) return true;
    // Erasing invalidates the iterator, so the loop must end here.
    messages_.erase(it);
    return false;
  }
  return false;
}

Status Consensus::remember(MessageKey key, json::Value message, std::optional<std::string> value) {
  const Instant now = clock_.instant();
  if (!round_started_) round_started_ = now;
  const std::uint64_t current = round();
  const std::uint64_t round = key.round;
  const Kind kind = key.kind;

  if (kind == Kind::timeout) {
    note_presence(current, key, message);
    if (round > current && outranked(key)) return {};
  }

  const Message shared = std::make_shared<const json::Value>(std::move(message));
  messages_.insert_or_assign(key, shared);
  // The map and the outbox share one immutable message. A timeout dropped above is neither stored
  // nor sent on.
  outbox_.push_back(shared);

  switch (kind) {
    case Kind::timeout:
      // Timeouts of past rounds are kept but move nothing. A quorum for a round ahead of the
      // current one skips the rounds between.
      if (round < max_round && round >= current) {
        const json::Value certificate = timeouts(round);
        if (quorum(*this, certificate, round + 1, nullptr)) {
          return enter(round + 1, certificate);
        }
      }
      return {};
    case Kind::proposal:
      if (!value) return fail("missing tip");
      open_tally(round, shared, std::move(*value));
      break;
    case Kind::prepare:
    case Kind::commit: {
      const auto tally = tallies_.find(round);
      // The vote came before its proposal; it stays in the map until open_tally counts it.
      if (tally == tallies_.end()) return {};
      tally->second.count(*this, round, key.sender);
      break;
    }
  }
  // The first decision stands, and later votes only add to the tally.
  if (!decided_) decide(round, now);
  return {};
}

void Consensus::open_tally(std::uint64_t round, Message proposal, std::string value) {
  Tally tally;
  tally.value = std::move(value);
  tally.threshold = leak_of(member(*proposal, "block")) == nullptr ? state_.threshold_for(round)
                                                                    : state_.maintenance_threshold();
  // Moved in only after the threshold has read the block, but before the counting, which reads the
  // proposal from the tally.
  tally.proposal = std::move(proposal);
  // Walking the prepares is enough, because a commit without a prepare does not count and count
  // picks up the matching commit itself.
  for (auto it = messages_.lower_bound(KeyOrder::View{round, Kind::prepare, ""});
       it != messages_.end() && it->first.round == round && it->first.kind == Kind::prepare; ++it) {
    tally.count(*this, round, it->first.sender);
  }
  tallies_.insert_or_assign(round, std::move(tally));
}

// Works in two stages, prepared and then decided, and one call can pass both. The weight
// comparison is a cheap first test; the quorum check has the last word.
void Consensus::decide(std::uint64_t round, Instant now) {
  Tally& tally = tallies_.at(round);
  const json::Value& block = member(*tally.proposal, "block");
  if (!tally.prepared) {
    if (tally.prepare_weight < tally.threshold || !quorum(*this, tally.prepares, round, &block)) return;
    tally.prepared = true;
    const std::optional<std::int64_t> valid_round = member(member(checkpoint_, "valid"), "round").as_i64();
    // The stored proof only moves to higher rounds: with one from round 4 held, a late quorum in
    // round 2 leaves it alone.
    if (!valid_round || *valid_round < static_cast<std::int64_t>(round)) {
      members().set("valid", json::Object{{"round", round}, {"block", block}, {"proof", tally.prepares}});
    }
  }
  if (tally.commit_weight < tally.threshold || !quorum(*this, tally.commits, round, &block)) return;
  const bool immediate = state_.throughput_enabled() && member(block, "action").find("batch") != nullptr;
  // The commit delay is added to the decision's instant, except for batch blocks when throughput
  // is enabled.
  decided_ = Decision{round, immediate ? now : now + commit_delay_};
}

// Moves forward only, possibly over several rounds. The lock and the valid proof are left
// untouched, so they carry over and still bind the node in the new round.
Status Consensus::enter(std::uint64_t round, const json::Value& certificate) {
  const std::uint64_t current = this->round();
  if (round > max_round || round <= current) return fail("round");
  if (state_.leak_enabled()) {
    const std::uint64_t start = window_start(round);
    if (start > window()) {
      // Must be read before the old messages are erased below.
      json::Value presence = timeouts(start - 1);
      // On entry at the window's first round, the certificate is made of the same timeouts that
      // prove presence, so its voters are merged in. On entry further inside, it belongs to
      // another round and proves nothing about presence.
      if (round == start) {
        const json::Object* entries = certificate.as_object();
        if (entries == nullptr) return fail("timeout proof");
        for (const auto& [voter, signature] : *entries) presence.as_object()->set(voter, signature);
      }
      members().set("presence", std::move(presence));
    }
  } else if (json::Value* recovery = members().find("recovery")) {
    const std::optional<std::int64_t> held = member(*recovery, "round").as_i64();
    if (held && *held < static_cast<std::int64_t>(round)) *recovery = nullptr;
  }
  members().set("round", round);
  members().set("timeouts", certificate);
  // Emptying the slots lets this node sign one message of each kind again, so it goes together
  // with the new round number into one write.
  members().set("signed", json::Object{});
  members().set("proposal", nullptr);

  VL_TRY(crash("enter.write"));
  // The new round is on disk before its clock starts and before old messages go.
  VL_TRY(guarded_write());
  VL_TRY(crash("enter.written"));
  round_started_ = clock_.instant();
  // The round just left is kept: entering round 6 drops rounds up to 4 and keeps 5. The round is
  // above the current one, so it is at least 1 and the subtraction cannot wrap.
  const std::uint64_t keep = round - 1;
  messages_.erase(messages_.begin(), messages_.lower_bound(KeyOrder::View{keep, Kind::proposal, ""}));
  tallies_.erase(tallies_.begin(), tallies_.lower_bound(keep));
  return {};
}

// Gives names only for the decided round and its own block, and an empty list otherwise.
std::vector<std::string> Consensus::observed_committers(std::string_view value, std::uint64_t round) const {
  std::vector<std::string> committers;
  if (!decided_ || decided_->round != round) return committers;
  const Tally& tally = tallies_.at(round);
  if (tally.value != value) return committers;
  for (const auto& [voter, signature] : tally.commits) committers.push_back(voter);
  return committers;
}

}  // namespace veloran::consensus
