#include <algorithm>
#include <utility>
#include <vector>

#include "lib/worker_pool.h"
#include "protocol/state.h"
#include "protocol/values.h"
#include "protocol/votes/leader.h"

namespace veloran::protocol {

namespace {

// Below this many votes the pool's hand-over costs more than it saves.
constexpr std::size_t parallel_votes = 16;

}  // namespace

Result<std::uint64_t> State::certificate(std::string_view phase, std::string_view block, const json::Value& vote_set,
                                         std::uint64_t round, std::uint64_t now, const json::Value& action) const {
  VL_TRY(require_round(round, now));
  const json::Value* leak = action.find("leak");
  // An upgrade into the leak generations is agreed at the normal stage-0 threshold.
  const std::string* upgrade = member_or_null(action, "upgrade").as_string();
  const bool into_leak = upgrade != nullptr && parse_generation(*upgrade) == Generation::v5;
  const std::uint64_t quorum_round = into_leak ? 0 : round;
  if (!has_quorum(vote_set, quorum_round, leak != nullptr)) return fail("no quorum");
  VL_ASSIGN(const json::Object* voters, map(vote_set));
  if (leak != nullptr) {
    VL_ASSIGN(const json::Object* signers, map(*leak));
    for (const auto& [voter, signature] : *voters) {
      if (!signers->contains(voter)) return fail("leak signer");
    }
  }
  VL_ASSIGN(const std::string round_leader, leader(round));

  auto check = [&](const json::Object::Member& vote) -> Status {
    const auto& [voter, signature] = vote;
    VL_ASSIGN(std::string signed_bytes, vote_data(phase, block, voter, round, round_leader));
    VL_ASSIGN(std::string_view signature_text, text(signature));
    return verify_one(phase, voter, signature_text, std::move(signed_bytes), false);
  };
  if (voters->size() < parallel_votes) {
    for (const json::Object::Member& vote : *voters) VL_TRY(check(vote));
  } else {
    VL_TRY(WorkerPool::shared().run(voters->size(), [&](std::size_t index) { return check(voters->at_index(index)); }));
  }

  // has_quorum found every voter among the validators.
  std::uint64_t stake = 0;
  for (const auto& [voter, signature] : *voters) stake += validators.find(voter)->stake;
  return stake;
}

Result<json::Value> State::compact(json::Value record) const {
  const json::Value& block = member_or_null(record, "block");
  if (!throughput_enabled() || member_or_null(block, "action").find("batch") == nullptr) return record;
  VL_ASSIGN(const std::uint64_t round, number(member_or_null(record, "round"), 0, max_round));
  if (!has_quorum(member_or_null(record, "commit"), round, false)) return fail("no quorum");
  // Past the gate the record is an object, and has_quorum took "commit" for one.
  json::Object& members = *record.as_object();
  json::Object& commits = *members.find("commit")->as_object();
  json::Value* prepare_set = members.find("prepare");
  json::Object* prepares = prepare_set != nullptr ? prepare_set->as_object() : nullptr;
  if (prepares == nullptr) return fail("object");

  struct Voter {
    const std::string* address;
    std::uint64_t stake;
  };
  // has_quorum found every commit voter among the validators.
  std::vector<Voter> order;
  order.reserve(commits.size());
  for (const auto& [address, signature] : commits) order.push_back({&address, validators.find(address)->stake});
  // Largest stakes first keeps the fewest votes; equal stakes by address for one answer.
  std::sort(order.begin(), order.end(), [](const Voter& a, const Voter& b) {
    if (a.stake != b.stake) return a.stake > b.stake;
    return *a.address < *b.address;
  });

  // The kept votes move out of the record: each holds a 72 KB signature text.
  const std::uint64_t needed = threshold_for(round);
  json::Object kept_prepares;
  json::Object kept_commits;
  std::uint64_t sum = 0;
  for (const Voter& voter : order) {
    json::Value* prepare = prepares->find(*voter.address);
    if (prepare == nullptr) return fail("missing prepare");
    kept_prepares.set(*voter.address, std::move(*prepare));
    kept_commits.set(*voter.address, std::move(*commits.find(*voter.address)));
    sum += voter.stake;
    if (sum >= needed) break;
  }
  json::Object compacted;  // keys in order, so each set appends
  compacted.set("block", std::move(*members.find("block")));
  compacted.set("commit", std::move(kept_commits));
  compacted.set("prepare", std::move(kept_prepares));
  compacted.set("round", round);
  return json::Value(std::move(compacted));
}

}  // namespace veloran::protocol
