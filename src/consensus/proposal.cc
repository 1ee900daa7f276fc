// The leader's proposal of the current round.
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "consensus/consensus.h"

namespace veloran::consensus {

namespace {

// A recovery window's leader waits this long (or a third of the base timeout, if less)
// into the round before it proposes, so that the window's presence timeouts arrive.
constexpr std::chrono::milliseconds longest_pacing{3000};

// The one error of block building that an empty action can avoid.
constexpr std::string_view reserve_quorum = "reserve quorum";

}  // namespace

Result<std::string> Consensus::preview_value(const json::Value& block, std::uint64_t now) const {
  VL_ASSIGN(const protocol::State next, state_.preview(block, now));
  return next.tip;
}

Status Consensus::propose(const json::Value* batch) {
  const std::uint64_t now = clock_.now();
  const json::Value& valid = member(checkpoint_, "valid");
  Offer offer;
  if (!valid.is_null()) {
    VL_ASSIGN(offer, reproposal(valid, now));
  } else {
    VL_ASSIGN(std::optional<Offer> fresh, new_block(batch, now));
    if (!fresh) return {};
    offer = std::move(*fresh);
  }
  const std::uint64_t round = this->round();
  VL_TRY(state_.validate_round(offer.block, round, now));
  // A block built here just now left its canonical text in the block cache: the journal
  // write before the signature stores that rather than serialising the block again.
  if (std::optional<protocol::BlockText> text = state_.block_cache->take_text(offer.value);
      text && payload_mode(state_)) {
    journal_.foresee(std::make_shared<const json::Value>(offer.block),
                     journal::Stored{std::move(text->bytes), std::move(text->digest)});
  }
  // Set one by one: an initializer list would copy the block and the certificates.
  json::Object message;
  message.set("kind", "proposal");
  message.set("round", round);
  message.set("valid", offer.valid);
  message.set("timeouts", member(checkpoint_, "timeouts"));
  message.set("block", std::move(offer.block));
  message.set("proof", std::move(offer.proof));
  return sign(std::move(message), std::move(offer.value), false);
}

// Once a value is prepared, every later proposal of the height carries it with its proof.
Result<Consensus::Offer> Consensus::reproposal(const json::Value& valid, std::uint64_t now) const {
  const json::Value& block = member(valid, "block");
  VL_ASSIGN(std::string value, preview_value(block, now));
  const std::optional<std::int64_t> round = member(valid, "round").as_i64();
  if (!round) return fail("proof round");
  if (*round >= static_cast<std::int64_t>(this->round())) return fail("proof must predate proposal");
  return Offer{block, std::move(value), *round, member(valid, "proof")};
}

Result<std::optional<Consensus::Offer>> Consensus::new_block(const json::Value* batch, std::uint64_t now) const {
  const std::uint64_t round = this->round();
  json::Value action;
  if (std::optional<json::Value> leak = leak_action()) {
    action = std::move(*leak);
  } else if (last_action_) {
    action = *last_action_;
  } else {
    // Nothing new to propose: repeat the previous round's block, if there was one.
    const auto previous = round == 0 ? tallies_.end() : tallies_.find(round - 1);
    if (previous == tallies_.end()) return std::optional<Offer>();
    return std::optional<Offer>(Offer{member(*previous->second.proposal, "block"), previous->second.value});
  }

  const std::uint64_t time = std::max(state_.time, now);
  if (state_.leak_enabled() && round >= window_rounds) {
    const std::chrono::nanoseconds running =
        round_started_ ? clock_.instant() - *round_started_ : std::chrono::nanoseconds::zero();
    if (running < std::min(base_timeout_ / 3, longest_pacing)) return std::optional<Offer>();
  }

  // The registry and challenge actions are stamped with the period of the block time.
  const std::uint64_t period = state_.period_of(time);
  if (state_.readiness_enabled()) {
    const json::Value* stamp = action.find("registry");
    if (stamp == nullptr) stamp = action.find("challenge");
    if (stamp != nullptr && stamp->as_u64() != period) return std::optional<Offer>();
  } else if (action.find("registry") != nullptr) {
    action = json::Object{{"registry", period}};
  }
  // The upgrade into the leak generations is agreed only at the normal threshold.
  if (member(action, "upgrade") == json::Value(rules(protocol::Generation::v5).name) &&
      state_.recovery_stage(round) > 0) {
    action = json::Object{};
  }

  Result<Offer> built = build(action, time, batch, now);
  if (!built.ok() && built.error().message() == reserve_quorum) built = build(json::Object{}, time, nullptr, now);
  if (!built.ok()) return std::move(built).error();
  return std::optional<Offer>(std::move(built).value());
}

// The presence timeouts of the window, when they reach the leak quorum but no ordinary
// one and count this node: the leak block that penalises the silent validators.
std::optional<json::Value> Consensus::leak_action() const {
  const std::uint64_t round = this->round();
  if (!state_.leak_enabled() || round < window_rounds) return std::nullopt;
  const json::Value& presence = member(checkpoint_, "presence");
  if (state_.has_quorum(presence, 0, false) || presence.find(own()) == nullptr ||
      !state_.has_quorum(presence, round, true)) {
    return std::nullopt;
  }
  json::Object action{{"leak", presence}};
  if (window() >= 2 * window_rounds) action.set("leakRound", window());
  return json::Value(std::move(action));
}

Result<Consensus::Offer> Consensus::build(const json::Value& action, std::uint64_t time, const json::Value* batch,
                                          std::uint64_t now) const {
  if (action.find("leak") != nullptr) {
    VL_ASSIGN(protocol::Proposal made, state_.propose(action, time, json::Object{}));
    return Offer{std::move(made.block), std::move(made.state.tip)};
  }
  if (batch != nullptr) {
    VL_ASSIGN(std::string value, preview_value(*batch, now));
    return Offer{*batch, std::move(value)};
  }
  VL_ASSIGN(protocol::Proposal made, state_.propose(action, time, last_activity_));
  return Offer{std::move(made.block), std::move(made.state.tip)};
}

}  // namespace veloran::consensus
