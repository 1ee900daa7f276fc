// The message side of the engine: reception, catch-up, and what the node sends so that
// others can catch up.
//
// Outside input is checked cheapest first, and what it may make the engine hold stays
// bounded: round rules before anything costly, stale and far-future votes dropped
// unread, the conflict check before the preview of a block, the preview before any
// signature, and certificate entries that are no validators refused by the quorum test
// before one signature is verified (check_proof).
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "consensus/consensus.h"

namespace veloran::consensus {

namespace {

// The exact key set of a message of the kind.
Status kind_fields(const json::Value& message, Kind kind) {
  // Proposals name no sender, since receive derives the leader from the round. A timeout votes for
  // no value, so its key set is the vote set without "value".
  switch (kind) {
    case Kind::proposal:
      return fields(message, {"kind", "round", "block", "valid", "proof", "timeouts", "signature"});
    case Kind::prepare:
    case Kind::commit:
      return fields(message, {"kind", "round", "height", "parent", "voter", "signature", "value"});
    case Kind::timeout:
      break;
  }
  return fields(message, {"kind", "round", "height", "parent", "voter", "signature"});
}

}  // namespace

// Sorts a message by kind, drops or refuses it on cheap fields, finds its sender and hands it on.
// An ok status doesn't mean that the message was kept: stale, early and repeated ones also return
// ok, while malformed or conflicting ones fail.
Status Consensus::receive(json::Value message) {
  if (poisoned_) return fail("journal failed");
  const std::uint64_t now = clock_.now();
  VL_ASSIGN(const Kind kind, Kind::parse(member(message, "kind")));
  const std::optional<std::uint64_t> given_round = member(message, "round").as_u64();
  // A timeout for round r leads into r + 1, which must itself be a legal round, so a timeout for
  // max_round is refused.
  if (!given_round || *given_round > max_round || (kind == Kind::timeout && *given_round == max_round)) {
    return fail("round");
  }
  const std::uint64_t round = *given_round;
  VL_TRY(state_.require_round(kind == Kind::timeout ? round + 1 : round, now));

  // Staleness and the key set.
  const std::uint64_t current = this->round();
  bool presence = false;
  // With the window starting at 1000000, a timeout for round 999999 is presence even when the
  // current round is already 1000005, where the staleness test would otherwise drop it.
  if (kind == Kind::timeout && state_.leak_enabled()) {
    // The window-end timeout before the current window still counts as presence.
    presence = round + 1 == window();
    if ((!presence && round + 1 < current) || decided_) return {};
    VL_TRY(kind_fields(message, kind));
  } else {
    // The previous round is still accepted: at current round 7, messages of round 6 go on and
    // those of round 5 are dropped.
    if (round + 1 < current) return {};
    // After a decision only prepares and commits of the decided round still get through.
    if (decided_ && ((kind != Kind::prepare && kind != Kind::commit) || round != decided_->round)) return {};
    VL_TRY(kind_fields(message, kind));
  }

  std::string sender;
  if (kind == Kind::proposal) {
    VL_ASSIGN(sender, state_.leader(round));
  } else {
    const std::optional<std::uint64_t> height = member(message, "height").as_u64();
    if (!height) return fail("height");
    // With the state at height 41, a vote for 41 is ignored, one for 42 goes on if its parent is
    // our tip, and one for 43 fails with "parent".
    if (*height <= state_.height) return {};  // an old height
    if (*height != state_.height + 1 || member(message, "parent") != json::Value(state_.tip)) return fail("parent");
    // At current round 7, prepares and commits for round 8 are taken and those for round 9
    // dropped. Timeouts are exempt and may come from further ahead.
    if (kind != Kind::timeout && round > current + 1) return {};
    VL_ASSIGN(sender, id(member(message, "voter")));
  }

  const auto recorded = messages_.find(KeyOrder::View{round, kind, sender});
  // Equality covers the whole message, signature included, so a second message for the same round,
  // kind and sender must match exactly to count as a repeat.
  if (recorded != messages_.end()) {
    if (*recorded->second == message) return {};
    return fail("conflicting message");
  }
  if (kind == Kind::proposal) return receive_proposal(std::move(message), round, std::move(sender), now);
  return receive_vote(std::move(message), kind, round, std::move(sender), presence);
}

// Checks the block, the leader's signature and both certificates before it changes the engine:
// first the newer valid block, then the round, then the recorded message. An error in a check
// leaves all three as they were.
Status Consensus::receive_proposal(json::Value message, std::uint64_t round, std::string leader,
                                   std::uint64_t now) {
  const std::optional<std::int64_t> valid = member(message, "valid").as_i64();
  if (!valid) return fail("valid round");
  // -1 stands for a block without an earlier prepare certificate. For round 5 the range is
  // therefore -1 to 4.
  if (*valid < -1 || *valid >= static_cast<std::int64_t>(round)) return fail("proposal proof round");
  const json::Value& block = member(message, "block");
  // The prepare that follows a good proposal stores the block before it is signed. The
  // preview of a batch block new to the block cache serialises it and leaves the text
  // there (taken even when not stored, so that it is not kept); any other block's stored
  // form is worked out beside the checks.
  journal::Stored form;
  // Declared after `form`, so an early return joins the thread before `form` is destroyed;
  // `message`, which `block` points into, outlives both.
  std::jthread side;
  const json::Object* bulky = block.as_object();
  const bool stored = payload_mode(state_) && bulky != nullptr && !bulky->empty();
  // Has to be asked before preview_value, which may itself add to the block cache and so change
  // the answer.
  const bool texted = member(block, "action").find("batch") != nullptr && !state_.block_cache->find(block);
  if (stored && !texted) {
    side = std::jthread([&form, &block] { form = journal::stored_form(block); });
  }
  VL_ASSIGN(std::string value, preview_value(block, now));
  if (texted) {
    std::optional<protocol::BlockText> text = state_.block_cache->take_text(value);
    if (text && stored) form = journal::Stored{std::move(text->bytes), std::move(text->digest)};
  }
  VL_TRY(state_.validate_round(block, round, now));
  VL_TRY(verify(Kind::proposal, round, leader, value, member(message, "signature"), *valid));

  const json::Value& timeouts = member(message, "timeouts");
  // A proposal for round 8 must carry the timeout certificate of round 7. Round 0 has no
  // predecessor, so its "timeouts" must be an empty object.
  if (round > 0) {
    VL_TRY(check_proof(Kind::timeout, round - 1, std::nullopt, timeouts, nullptr));
  } else {
    VL_TRY(fields(timeouts, {}));
  }
  const json::Value& proof = member(message, "proof");
  if (*valid < 0) {
    VL_TRY(fields(proof, {}));
  } else {
    const auto proof_round = static_cast<std::uint64_t>(*valid);
    // The block must satisfy the round rules for the round it was prepared in as well as for the
    // round it is proposed in now.
    VL_TRY(state_.validate_round(block, proof_round, now));
    VL_TRY(check_proof(Kind::prepare, proof_round, value, proof, &block));
    const std::optional<std::int64_t> held = member(member(checkpoint_, "valid"), "round").as_i64();
    // Only a later certificate replaces the held one: with round 3 held, a proof of round 5 is
    // adopted and one of round 3 or 2 is not. A null "valid" yields no round, so the first proof
    // is taken.
    if (!held || *held < *valid) {
      json::Object newer;
      newer.set("round", *valid);
      newer.set("block", block);
      newer.set("proof", proof);
      members().set("valid", std::move(newer));
    }
  }
  // A node that is behind jumps to the proposal's round, on the strength of the timeouts checked
  // above.
  if (this->round() < round) VL_TRY(enter(round, timeouts));
  // The thread reads `block`, which lives inside `message`, so it must finish before `message` is
  // moved below. The join also makes `form` readable here.
  if (side.joinable()) side.join();
  const std::string sender = leader;
  Status kept = remember(MessageKey{round, Kind::proposal, std::move(leader)}, std::move(message), std::move(value));
  const auto recorded = messages_.find(KeyOrder::View{round, Kind::proposal, sender});
  // The digest is empty when no stored form was worked out. The message is looked up afresh
  // because `message` has been moved from and remember may have failed.
  if (!form.digest.empty() && recorded != messages_.end()) {
    const Message& shared = recorded->second;
    // This pointer refers to the block inside the recorded message but shares ownership of the
    // whole message, so nothing is copied and the block stays alive while the journal holds it.
    journal_.foresee(std::shared_ptr<const json::Value>(shared, &member(*shared, "block")), std::move(form));
  }
  return kept;
}

Status Consensus::receive_vote(json::Value message, Kind kind, std::uint64_t round, std::string sender,
                               bool presence) {
  std::optional<std::string> value;
  if (kind == Kind::timeout) {
    // The checkpoint keeps presence as signatures by voter. A timeout whose signature is already
    // there is done without another verification; a different signature goes on to verify.
    const json::Value* present = member(checkpoint_, "presence").find(sender);
    if (presence && present != nullptr && *present == member(message, "signature")) return {};
  } else {
    VL_ASSIGN(value, id(member(message, "value")));
  }
  VL_TRY(verify(kind, round, sender, value, member(message, "signature"), std::nullopt));
  return remember(MessageKey{round, kind, std::move(sender)}, std::move(message), std::move(value));
}

// Lets a lagging node enter a later round from the timeout certificate of the round before it.
// Unlike receive, it treats an old height as an error.
Status Consensus::catch_up(const json::Value& proof) {
  if (poisoned_) return fail("journal failed");
  VL_TRY(fields(proof, {"round", "height", "parent", "timeouts"}));
  if (!timed(state_) || member(proof, "height").as_u64() != state_.height + 1 ||
      member(proof, "parent") != json::Value(state_.tip)) {
    return fail("parent");
  }
  const std::optional<std::uint64_t> round = member(proof, "round").as_u64();
  if (!round || *round > max_round) return fail("round");
  // Round 0 is entered without proof, and *round - 1 below would wrap around.
  if (*round == 0) return fail("proof round");
  // A proof for a round already reached is no error, and returns before its certificate is
  // checked.
  if (decided_ || *round <= this->round()) return {};
  const json::Value& timeouts = member(proof, "timeouts");
  VL_TRY(check_proof(Kind::timeout, *round - 1, std::nullopt, timeouts, nullptr));
  return enter(*round, timeouts);
}

// Builds exactly the four members that catch_up demands. There is nothing to prove in round 0 or
// outside the timed generations.
std::optional<json::Value> Consensus::round_proof() const {
  const std::uint64_t round = this->round();
  if (!timed(state_) || round == 0) return std::nullopt;
  json::Object proof{{"round", round}, {"height", state_.height + 1}, {"parent", state_.tip}};
  proof.set("timeouts", member(checkpoint_, "timeouts"));
  return json::Value(std::move(proof));
}

std::vector<Message> Consensus::snapshot() const {
  std::vector<Message> messages;
  const std::uint64_t round = this->round();
  if (round >= 1) {
    // The checkpoint holds just voter and signature, so each timeout message of the previous round
    // is rebuilt with vote and given its signature again.
    for (const auto& [voter, signature] : *member(checkpoint_, "timeouts").as_object()) {
      json::Value timeout = vote(Kind::timeout, round - 1, voter);
      timeout.as_object()->set("signature", signature);
      messages.push_back(std::make_shared<const json::Value>(std::move(timeout)));
    }
  }
  // Proposal is the lowest kind and "" the lowest sender, so this starts at the first key of the
  // current round and runs on through later rounds too.
  for (auto it = messages_.lower_bound(KeyOrder::View{round, Kind::proposal, ""}); it != messages_.end(); ++it) {
    messages.push_back(it->second);
  }
  return messages;
}

std::vector<json::Value> Consensus::local_timeouts() const {
  std::vector<json::Value> timeouts;
  const std::uint64_t round = this->round();
  // A new height starts at round 0 with empty "timeouts", so this lookup misses there and round -
  // 1 isn't computed.
  if (const json::Value* signature = member(checkpoint_, "timeouts").find(own())) {
    json::Value previous = vote(Kind::timeout, round - 1, own());
    previous.as_object()->set("signature", *signature);
    timeouts.push_back(std::move(previous));
  }
  // Either slot may be null or absent; member then gives null, which has no "signature" and is
  // skipped. A timeout that sits in both slots is returned once.
  for (const json::Value* slot : {&member(member(checkpoint_, "signed"), "timeout"), &member(checkpoint_, "recovery")}) {
    if (slot->find("signature") == nullptr) continue;
    if (std::find(timeouts.begin(), timeouts.end(), *slot) != timeouts.end()) continue;
    timeouts.push_back(*slot);
  }
  return timeouts;
}

}  // namespace veloran::consensus
