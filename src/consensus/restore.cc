// Restore: the engine continues from the checkpoint its journal holds, after checking
// that it belongs to this chain, signer and height and agrees with itself, and replays
// every signed message in it through reception.
#include <utility>

#include "consensus/consensus.h"
#include "lib/crash_point.h"

namespace veloran::consensus {

namespace {

bool same_keys(const json::Object& a, const json::Object& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.at_index(i).first != b.at_index(i).first) return false;
  }
  return true;
}

}  // namespace

Status Consensus::restore() {
  const std::uint64_t now = clock_.now();
  VL_ASSIGN(json::Value stored, journal_.read(payload_mode(state_)));
  if (member(stored, "chain") != json::Value(state_.chain) || member(stored, "owner") != json::Value(own())) {
    return fail("journal identity");
  }
  const std::optional<std::uint64_t> height = member(stored, "height").as_u64();
  if (!height) return fail("journal height");
  // The block was committed but the engine never moved on: start the height afresh.
  if (*height + 1 == state_.height) return guarded_write();
  if (*height != state_.height || member(stored, "parent") != json::Value(state_.tip)) {
    return fail("journal rollback");
  }
  const json::Object* entries = stored.as_object();
  if (entries == nullptr) return fail("checkpoint");
  if (!same_keys(*entries, members())) return fail("journal fields");
  VL_ASSIGN(const std::uint64_t round, round_number(member(stored, "round")));

  VL_TRY(check_certificates(stored, round));
  VL_TRY(check_lock(stored, round));
  VL_ASSIGN(const std::optional<std::string> valid_value, check_valid(stored, round, now));
  if (!member(stored, "signed").is_object()) return fail("journal signed");

  checkpoint_ = std::move(stored);
  if (round > 0 || !member(checkpoint_, "signed").as_object()->empty()) round_started_ = clock_.instant();
  VL_TRY(crash("restore.replay"));
  return replay(round, valid_value);
}

// The timeout certificate of the round, and the presence timeouts of its window.
Status Consensus::check_certificates(const json::Value& stored, std::uint64_t round) const {
  const json::Value& timeouts = member(stored, "timeouts");
  if (round > 0) {
    VL_TRY(check_proof(Kind::timeout, round - 1, std::nullopt, timeouts, nullptr));
  } else {
    VL_TRY(fields(timeouts, {}));
  }
  if (!state_.leak_enabled()) return {};
  const json::Object* presence = member(stored, "presence").as_object();
  if (presence == nullptr) return fail("presence");
  if (round < window_rounds) {
    if (!presence->empty()) return fail("leak window");
    return {};
  }
  for (const auto& [voter, signature] : *presence) {
    VL_TRY(verify(Kind::timeout, window_start(round) - 1, voter, std::nullopt, signature, std::nullopt));
  }
  return {};
}

// A lock is never newer than the round or the valid proof, and a lock of the current
// round comes with the own commit for it.
Status Consensus::check_lock(const json::Value& stored, std::uint64_t round) const {
  const json::Value& lock = member(stored, "lock");
  if (lock.is_null()) return {};
  VL_TRY(fields(lock, {"round", "value"}));
  VL_ASSIGN(const std::string value, id(member(lock, "value")));
  const std::optional<std::int64_t> locked = member(lock, "round").as_i64();
  if (!locked) return fail("round");
  if (*locked > static_cast<std::int64_t>(round)) return fail("journal lock");
  const std::optional<std::int64_t> valid = member(member(stored, "valid"), "round").as_i64();
  if (!valid) return fail("round");
  if (*valid < *locked) return fail("journal lock");
  if (*locked == static_cast<std::int64_t>(round) &&
      member(member(member(stored, "signed"), "commit"), "value") != json::Value(value)) {
    return fail("missing locked vote");
  }
  return {};
}

// The valid proof must still hold: its block previews, its round may carry it, its
// certificate verifies, and a lock of the same round names the same block. Gives the
// block's identifier.
Result<std::optional<std::string>> Consensus::check_valid(const json::Value& stored, std::uint64_t round,
                                                          std::uint64_t now) const {
  const json::Value& valid = member(stored, "valid");
  if (valid.is_null()) return std::optional<std::string>();
  VL_TRY(fields(valid, {"round", "block", "proof"}));
  VL_ASSIGN(const std::uint64_t valid_round, round_number(member(valid, "round")));
  if (valid_round > round) return fail("journal proof round");
  const json::Value& block = member(valid, "block");
  VL_ASSIGN(std::string value, preview_value(block, now));
  VL_TRY(state_.validate_round(block, valid_round, now));
  VL_TRY(check_proof(Kind::prepare, valid_round, value, member(valid, "proof"), &block));
  const json::Value& lock = member(stored, "lock");
  if (!lock.is_null() && member(lock, "round") == json::Value(valid_round) &&
      member(lock, "value") != json::Value(value)) {
    return fail("journal lock value");
  }
  return std::optional<std::string>(std::move(value));
}

// Replaying a message can complete a quorum and so enter the next round, which empties
// the slots; the stored entries are therefore walked from copies.
Status Consensus::replay(std::uint64_t round, const std::optional<std::string>& valid_value) {
  const json::Value proposal = member(checkpoint_, "proposal");
  const json::Value signed_slots = member(checkpoint_, "signed");
  const json::Value recovery = member(checkpoint_, "recovery");
  const json::Value valid = member(checkpoint_, "valid");

  if (!proposal.is_null()) {
    if (member(proposal, "kind") != json::Value("proposal") || member(proposal, "round") != json::Value(round)) {
      return fail("stored proposal");
    }
    VL_TRY(receive(proposal));
  }
  for (const auto& [name, message] : *signed_slots.as_object()) VL_TRY(replay_slot(name, message, round));
  if (!recovery.is_null()) VL_TRY(replay_recovery(recovery));
  if (valid_value && member(valid, "round") == json::Value(this->round())) {
    VL_TRY(replay_prepares(valid, *valid_value));
  }
  return {};
}

Status Consensus::replay_slot(const std::string& name, const json::Value& message, std::uint64_t round) {
  if (member(message, "kind") != json::Value(name) || member(message, "round") != json::Value(round)) {
    return fail("journal slot");
  }
  VL_ASSIGN(const Kind kind, Kind::parse(member(message, "kind")));
  if (kind == Kind::proposal) {
    VL_ASSIGN(const std::string leader, state_.leader(round));
    if (leader != own()) return fail("journal leader");
  } else if (member(message, "voter") != json::Value(own())) {
    return fail("journal voter");
  }
  if (kind == Kind::commit) {
    const json::Value& lock = member(checkpoint_, "lock");
    if (member(lock, "round") != json::Value(round) || member(lock, "value") != member(message, "value")) {
      return fail("journal missing lock");
    }
  }
  // Written but never signed: the slot stays occupied and nothing is replayed.
  if (message.find("signature") == nullptr) return {};
  return receive(message);
}

Status Consensus::replay_recovery(const json::Value& recovery) {
  if (!timed(state_) || member(recovery, "voter") != json::Value(own()) ||
      member(recovery, "kind") != json::Value("timeout")) {
    return fail("recovery timeout");
  }
  VL_ASSIGN(const std::uint64_t round, round_number(member(recovery, "round")));
  if (!window_end(round)) return fail("recovery window");
  if (recovery.find("signature") == nullptr) return {};
  return receive(recovery);
}

// The prepares behind a valid proof of the current round, so that the commit quorum can
// still form from them.
Status Consensus::replay_prepares(const json::Value& valid, const std::string& value) {
  const json::Object* proof = member(valid, "proof").as_object();
  if (proof == nullptr) return fail("stored PREPARE");
  const std::uint64_t round = this->round();
  for (const auto& [voter, signature] : *proof) {
    json::Value prepare = vote(Kind::prepare, round, voter, value);
    prepare.as_object()->set("signature", signature);
    VL_TRY(receive(std::move(prepare)));
  }
  return {};
}

}  // namespace veloran::consensus
