// The block proposal: the ledger's one state transition, and the block that describes
// it so that every node can rebuild and compare it.
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/hash.h"
#include "lib/message.h"
#include "protocol/block_actions.h"
#include "protocol/values.h"

namespace veloran::protocol {

namespace blocks {

void drop_departed_scores(State& next) {
  std::vector<std::string> departed;
  for (const auto& [address, score] : next.scores) {
    if (!next.validators.contains(address)) departed.push_back(address);
  }
  for (const std::string& address : departed) next.scores.erase(address);
}

Status track_activity(const State& current, State& next, const json::Value& action, const json::Value& report) {
  // A leak block has already required an empty report; the tracker stays as it is.
  if (action.find("leak") != nullptr) return {};
  if (!current.activity) {
    VL_TRY(fields(report, {}));
    next.activity = activity::Activity::create(next);
    return {};
  }
  const json::Value* inactive = action.find("inactive");
  if (inactive != nullptr) {
    // A validator that answers in the very block that removes it was not silent.
    VL_ASSIGN(const json::Object* responses, map(report));
    VL_ASSIGN(const std::string_view removed, text(*inactive));
    if (responses->contains(removed)) return fail("activity");
  }
  VL_ASSIGN(next.activity, current.activity->advance(current, next, report));
  // A window that closes on a change of the validator set needs ready stake above two
  // thirds of the new set.
  const bool joins = !next.registry_enabled() &&
                     member_or_null(member_or_null(action, "data"), "kind") == json::Value("join");
  if (next.activity->start == next.height && (inactive != nullptr || joins) &&
      !(2 * next.weight() < 3 * next.activity->ready_weight(next))) {
    return fail("reserve quorum");
  }
  return {};
}

}  // namespace blocks

namespace {

// Blocks of these generations carry no activity.
bool tracks_activity(Generation generation) { return !is_one_of(generation, {Generation::v1, Generation::v2}); }

Status apply_action(const State& current, State& next, const json::Object& members, const json::Value& action,
                    const json::Value& report) {
  if (members.contains("leak")) return blocks::leak(current, next, action, report);
  if (members.contains("registry")) return blocks::registry(current, next, action);
  if (members.contains("challenge")) return blocks::challenge(current, next, action);
  VL_ASSIGN(next, State::execute(std::move(next), action));
  blocks::drop_departed_scores(next);
  return {};
}

}  // namespace

namespace blocks {

Result<Proposal> build(const State& current, const json::Value& action, std::uint64_t block_time,
                       const json::Value& report) {
  VL_ASSIGN(State next, current.next_state(block_time));
  VL_ASSIGN(const json::Object* members, map(action));
  VL_TRY(apply_action(current, next, *members, action, report));
  VL_TRY(next.invariants());

  json::Object block;  // members set in key order, so each one appends
  std::optional<std::string> activity_root;
  if (tracks_activity(next.protocol)) {
    VL_TRY(track_activity(current, next, action, report));
    activity_root = next.activity ? next.activity->root() : std::string("activity");
  } else {
    VL_TRY(fields(report, {}));
  }
  block.set("action", action);
  if (activity_root) {
    block.set("activity", report);
    block.set("activityRoot", *activity_root);
  }
  if (next.registry_enabled()) block.set("admissionRoot", admission_root(next));
  if (current.protocol == Generation::v4 || current.leak_enabled()) block.set("baseTime", current.time);
  block.set("chain", current.chain);
  block.set("epoch", current.epoch);
  block.set("height", next.height);
  if (next.staking_enabled() && !current.staking_enabled()) block.set("legacyExiting", exiting_object(next));
  block.set("parent", current.tip);
  block.set("state", state_digest(next, activity_root ? &*activity_root : nullptr));
  block.set("time", block_time);
  return Proposal{.block = json::Value(std::move(block)), .state = std::move(next)};
}

void seal(Proposal& built, std::string tip) {
  State& next = built.state;
  next.tip = std::move(tip);
  if (member_or_null(built.block, "action").find("challenge") != nullptr) next.challenge_tip = next.tip;
  if (next.activity && next.activity->start == next.height) next.activity->tip = next.tip;
}

Identity identify(const State& current, const json::Value& block) {
  if (std::optional<std::string> known = current.block_cache->find(block)) return {std::move(*known), {}};
  if (member_or_null(block, "action").find("batch") == nullptr) return {digest("block", block), {}};
  // Each SHA3-512 pass over a full block's 10 MB takes tens of milliseconds: both run at once.
  BlockText text{canonical(block), {}};
  std::string identifier;
  {
    const std::jthread side([&identifier, &text] { identifier = sha3_512_hex({message_prefix("block"), text.bytes}); });
    text.digest = sha3_512_hex(text.bytes);
  }
  return {std::move(identifier), std::move(text)};
}

void remember(const State& current, const Proposal& built, std::optional<BlockText> text) {
  if (member_or_null(built.block, "action").find("batch") == nullptr) return;
  current.block_cache->insert(current, built.block, built.state.tip, built.state, std::move(text));
}

}  // namespace blocks

Result<Proposal> State::propose(const json::Value& action, std::uint64_t block_time, const json::Value& report) const {
  VL_ASSIGN(Proposal built, blocks::build(*this, action, block_time, report));
  blocks::Identity identity = blocks::identify(*this, built.block);
  blocks::seal(built, std::move(identity.digest));
  blocks::remember(*this, built, std::move(identity.text));
  return built;
}

}  // namespace veloran::protocol
