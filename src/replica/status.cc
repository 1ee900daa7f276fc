// The node's status reports. They only read the node.
#include <algorithm>
#include <vector>

#include "protocol/values.h"
#include "replica/node.h"
#include "replica/status.h"

namespace veloran::replica {

namespace {

using protocol::Generation;
using protocol::State;

// Generations whose status shows the recovery object: the timed ones.
bool shows_recovery(const State& state) { return consensus::timed(state); }
// Generations whose status shows the leak object and the validators' scores.
bool shows_leak(const State& state) { return state.protocol == Generation::v5 || state.registry_enabled(); }

// Looks a key up in a map whose find returns a pointer, null when absent. A missing entry and a
// stored zero therefore look the same in the report.
template <class Map>
std::uint64_t value_or_zero(const Map& map, const std::string& key) {
  const auto* found = map.find(key);
  return found != nullptr ? *found : 0;
}

// Builds one validator's entry from three sources: the ledger's validator record, the node's vote
// index and, where present, the state's activity rows. A validator without a recorded vote shows 0
// as "last".
json::Value validator_row(const Node& node, const std::string& id, const protocol::Validator& validator) {
  const State& state = node.state;
  const auto last = node.index.last_votes.find(id);
  json::Object row{{"id", id},
                   {"stake", validator.stake},
                   {"bootstrap", node.founders.contains(id)},
                   {"last", last != node.index.last_votes.end() ? last->second : 0}};
  if (shows_leak(state)) row.set("score", value_or_zero(state.scores, id));
  // These four keys are left out, not zeroed, when the state has no activity table or the table
  // has no row for this validator, so a reader must allow for their absence.
  if (state.activity) {
    if (const protocol::activity::Row* activity = state.activity->rows.find(id)) {
      row.set("since", activity->joined);
      row.set("missed", activity->missed);
      row.set("streak", activity->answered);
      row.set("responded", activity->responded);
    }
  }
  return row;
}

}  // namespace

// Reports the stage the round has reached beside the stage available at `now`, both cut to the
// same cap. The caller passes the clock's time, so "available" can change while the ledger stands
// still.
json::Value recovery_status(const State& state, std::uint64_t round, const json::Value* pending_block,
                            std::uint64_t now) {
  // A round of five times rounds_per_stage divides to 5, shown as stage 3 under v4 and as stage 1
  // elsewhere. The division drops the remainder, so a round below rounds_per_stage is stage 0.
  const std::uint64_t cap = state.protocol == Generation::v4 ? 3 : 1;
  // A null block, a block without an action and an action with neither "payment" nor "batch" all
  // give false for "proposed"; the null test has to come before the lookup.
  const json::Value* action = pending_block != nullptr ? pending_block->find("action") : nullptr;
  const bool proposed = action != nullptr && (action->find("payment") != nullptr || action->find("batch") != nullptr);
  return json::Object{{"stage", std::min(cap, round / protocol::rounds_per_stage)},
                      {"threshold", state.threshold_for(round)},
                      {"available", std::min(cap, state.available_stage(now))},
                      {"last", state.last_leak_height == state.height ? 1 : 0},
                      {"proposed", proposed}};
}

json::Value leak_status(const State& state) {
  // Height 0 is ruled out because a last leak height of 0 would equal it and look like a leak in
  // the newest block. With the last leak at height 90 the delay is 384 at height 90 and 1920 from
  // 91 on.
  const bool leaked_last = state.height != 0 && state.height == state.last_leak_height;
  return json::Object{{"burned", state.burned},
                      {"lastHeight", state.last_leak_height},
                      {"lastTime", state.last_leak_time},
                      {"delay", leaked_last ? 384 : 1920},
                      {"threshold", state.maintenance_threshold()}};
}

// Assembles the full report from the ledger state, consensus, the index, the mesh and the pool. It
// fails only when no leader can be worked out for the current round, and then nothing is reported.
Result<json::Value> Node::status() const {
  const std::uint64_t round = consensus.round();
  VL_ASSIGN(std::string leader, consensus.state().leader(round));
  std::vector<const std::pair<std::string, protocol::Validator>*> sorted;
  sorted.reserve(state.validators.size());
  // Bound by reference because the entry's address is kept; the address of a loop copy would
  // dangle before the sort. Sorting pointers by identifier gives a fixed row order without copying
  // the validators.
  for (const auto& entry : state.validators) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  json::Array rows;
  rows.reserve(sorted.size());
  for (const auto* entry : sorted) rows.push_back(validator_row(*this, entry->first, entry->second));
  json::Array signers(index.last_signers.begin(), index.last_signers.end());
  // An empty phase is reported as JSON null, not as empty text.
  const std::string_view phase = consensus.phase();

  json::Object status{{"protocol", std::string(rules(state.protocol).name)},
                      {"chain", state.chain},
                      {"height", state.height},
                      {"epoch", state.epoch},
                      {"tip", state.tip},
                      {"leader", std::move(leader)},
                      {"round", round},
                      {"timestamp", state.time},
                      {"reserve", state.reserve},
                      {"weight", state.weight()},
                      {"threshold", state.threshold()},
                      {"validators", std::move(rows)},
                      {"last_signers", std::move(signers)},
                      {"phase", phase.empty() ? json::Value() : json::Value(phase)},
                      {"public_grants", false},
                      {"wallet_codes", wallet_codes()},
                      {"node", own()},
                      {"connected", mesh.peers().size()},
                      {"transport", "tcp"},
                      {"queued", pool.size()},
                      {"implementation", "ostrel"}};
  // The sections from here on are added only when they apply, so a missing key means that the
  // generation or this node does not have that part.
  if (shows_recovery(state)) {
    status.set("recovery", recovery_status(state, round, consensus.pending_block(), clock.now()));
  }
  if (shows_leak(state)) status.set("leak", leak_status(state));
  if (state.registry_enabled()) status.set("admission", state.admission_status());
  if (state.activity) status.set("activity", state.activity->describe(state));
  if (branches) status.set("optimistic", branches->status());
  return json::Value(std::move(status));
}

// A shorter report that needs no leader and so cannot fail the way status does. Its "timestamp" is
// the node's clock, whereas the one in status is the state's time.
json::Value Node::local_status() const {
  const std::vector<std::string> connected = mesh.peers();
  std::uint64_t direct = 0;
  std::uint64_t synced_validators = 0;
  for (const std::string& peer : connected) {
    // Peers that are not validators count only in "peers". With five peers, three of them
    // validators, one of those a founder and two synced, the report shows peers 5, direct 2 and
    // synced 2; a founder can count as synced but not as direct.
    if (!state.validators.contains(peer)) continue;
    if (!founders.contains(peer)) ++direct;
    if (synced(peer)) ++synced_validators;
  }
  // Null when this node is not a validator, which gives "active" false and "stake" 0. The last
  // vote is looked up separately and does not depend on it.
  const protocol::Validator* own_entry = state.validators.find(own());
  const auto own_vote = index.last_votes.find(own());
  return json::Object{{"node", own()},
                      {"chain", state.chain},
                      {"height", state.height},
                      {"epoch", state.epoch},
                      {"tip", state.tip},
                      {"active", own_entry != nullptr},
                      {"stake", own_entry != nullptr ? own_entry->stake : 0},
                      {"peers", connected.size()},
                      {"direct", direct},
                      {"timestamp", clock.now()},
                      {"synced", synced_validators},
                      {"last_vote", own_vote != index.last_votes.end() ? own_vote->second : 0}};
}

// All five conditions must hold. The generation is compared for equality, not as a minimum, so any
// generation other than v10 turns this off, whatever the settings say.
bool Node::wallet_codes() const {
  return settings.staking_gateway && settings.wallet_codes && state.protocol == Generation::v10 && state.testnet &&
         profile.funding != nullptr;
}

}  // namespace veloran::replica
