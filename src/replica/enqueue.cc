// Admission into the pool.
#include <algorithm>
#include <array>
#include <string_view>

#include "lib/crash_point.h"
#include "lib/json/canonical.h"
#include "protocol/values.h"
#include "replica/ledger.h"
#include "replica/node.h"

namespace veloran::replica {

namespace {

// Members of ballots and system items, which only block proposal builds.
constexpr std::array<std::string_view, 6> reserved_members = {"upgrade",   "batch",    "inactive",
                                                               "leak",      "challenge", "registry"};

// Only top-level names are examined. An empty object is refused too, since that form stands for a
// block without an operation.
bool admissible_shape(const json::Value& operation) {
  const json::Object* members = operation.as_object();
  if (members == nullptr || members->empty()) return false;
  return std::none_of(reserved_members.begin(), reserved_members.end(),
                      [&](std::string_view name) { return members->contains(name); });
}

std::size_t non_transfers(const Pool& pool) {
  return static_cast<std::size_t>(std::count_if(
      pool.begin(), pool.end(), [](const Pool::value_type& entry) { return !protocol::is_transfer(entry.second); }));
}

json::Value tx_message(const json::Value& operation) { return json::Object{{"tx", operation}}; }

}  // namespace

// The shape is tested before the admission data is prepared; stage tests it again because admit
// can be called without passing through here.
Result<json::Value> Node::enqueue(const json::Value& operation) {
  if (!admissible_shape(operation)) return fail("operation");
  return admit(operation, admission_of(operation));
}

// stage decides and records, finish announces. `left` stays empty for an operation already pooled,
// and the receipt is returned only if finish succeeds.
Result<json::Value> Node::admit(const json::Value& operation, const Admission& prepared) {
  std::optional<Staged> left;
  VL_ASSIGN(json::Value receipt, stage(operation, prepared, left));
  if (left) VL_TRY(finish(*left));
  return receipt;
}

// On success `left` may hold a pointer to `operation`, not a copy, so the operation must outlive
// the call to finish.
Result<json::Value> Node::stage(const json::Value& operation, const Admission& prepared, std::optional<Staged>& left) {
  if (!admissible_shape(operation)) return fail("operation");
  const std::string& text = prepared.text;
  if (text.size() > operation_limit) return fail("operation size");
  const std::string& id = prepared.id;
  json::Value receipt = json::Object{{"height", state.height + 1}, {"value", id}};
  // A duplicate gets an ordinary receipt but is not flooded again, so a message echoed between
  // peers dies out here.
  if (pool.contains(id)) return receipt;
  const bool transfer = protocol::is_transfer(operation);
  if (branches && branches->waiting(id)) {
    VL_TRY(branches->defer(ledger, id, operation));
    // With both flags false, finish does nothing for this operation.
    left = Staged{&operation, id, transfer, false, false};
    return receipt;
  }
  if (pool.size() >= pool_capacity(state)) return fail("busy");
  if (state.readiness_enabled() && !transfer && non_transfers(pool) > non_transfer_share) return fail("busy");
  // Taking the later of the two times keeps a slow clock from judging the operation at a moment
  // before the last block.
  if (Status valid = pending(state, operation, std::max(state.time, clock.now())); !valid.ok()) {
    // A transfer the committed state refuses may still ride on the preferred branch.
    if (!transfer || !branches || !branches->preferred()) return std::move(valid).error();
    VL_TRY(branches->defer(ledger, id, operation));
    left = Staged{&operation, id, transfer, false, true};
    return receipt;
  }
  // The ledger comes first: if its write fails, the pool in memory is unchanged and holds no entry
  // that the ledger lacks.
  VL_TRY(insert_pooled(ledger, id, text));
  pool.insert(id, operation);
  left = Staged{&operation, id, transfer, true, true};
  return receipt;
}

Status Node::finish(const Staged& staged) {
  const json::Value& operation = *staged.operation;
  // A deferred transfer skips the crash points and branch tracking, which concern pooled
  // operations; at most it is flooded.
  if (!staged.pooled) {
    if (staged.flooded) mesh.flood(tx_message(operation), false);
    return {};
  }
  VL_TRY(crash_point("enqueue.pooled"));
  // Tracking precedes the flood, so an operation whose tracking fails is not announced from here.
  if (branches && staged.transfer) VL_TRY(branches->track(staged.id, operation));
  VL_TRY(crash_point("enqueue.tracked"));
  mesh.flood(tx_message(operation), staged.transfer && state.batch_enabled());
  return {};
}

const json::Value* Node::operation() const { return next_operation(state, pool); }

// Membership goes by transaction id; the stored contents are not compared.
bool Node::in_pool(const json::Value& operation) const { return pool.contains(transaction_id(operation)); }

}  // namespace veloran::replica
