#include "replica/index.h"

#include <utility>

#include "protocol/values.h"

namespace veloran::replica {

namespace {

using protocol::member_or_null;

// The next block follows at once after an upgrade, after a join outside the registry
// rules (it changes the set directly), and after a registry block that changed the set.
bool follows_up(const protocol::State& state, const json::Value& block, const json::Value& action) {
  if (action.find("upgrade") != nullptr) return true;
  if (!state.registry_enabled() && member_or_null(member_or_null(action, "data"), "kind") == "join") return true;
  if (action.find("registry") == nullptr) return false;
  const std::uint64_t before = member_or_null(block, "epoch").as_u64().value_or(state.epoch);
  return before < state.epoch;
}

}  // namespace

Status Index::track(const protocol::State& state, const json::Value& record) {
  const json::Value& action = member_or_null(member_or_null(record, "block"), "action");
  return track(state, record, light::footprint(state.faucet, action));
}

Status Index::track(const protocol::State& state, const json::Value& record, light::Footprint footprint) {
  const json::Value& block = member_or_null(record, "block");
  const json::Value& action = member_or_null(block, "action");
  VL_TRY(light.track(state, action, std::move(footprint)));
  const json::Object* commit = member_or_null(record, "commit").as_object();
  if (commit == nullptr) return fail("commit");
  last_signers.clear();
  for (const auto& [voter, signature] : *commit) {
    last_signers.push_back(voter);
    last_votes.insert_or_assign(voter, state.height);
  }
  follow_up = follows_up(state, block, action);
  return {};
}

}  // namespace veloran::replica
