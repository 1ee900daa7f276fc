// The payment queue, the rebase set and what a commit does to them.
#include <unordered_set>

#include "branches/branches.h"
#include "crypto/address.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "protocol/activity/activity.h"
#include "protocol/values.h"

namespace veloran::branches {

namespace {

// Keeps the row, and so its place among the rows, when a queued payment moves to
// another head: the queue's order decides block content and delivery, and must read
// back the same after a restart.
constexpr std::string_view queue_upsert =
    "INSERT INTO branch_queue VALUES(?,?,?)\n"
    "                ON CONFLICT(tx) DO UPDATE SET parent=excluded.parent,raw=excluded.raw";
constexpr std::string_view queue_removal = "DELETE FROM branch_queue WHERE tx=?";
constexpr std::string_view rebased_removal = "DELETE FROM branch_rebase WHERE tx=?";
constexpr std::string_view rebase_removal = "DELETE FROM branch_rebase";
constexpr std::string_view rebased_insert = "INSERT INTO branch_rebase VALUES(?,?)";
constexpr std::string_view pool_insert = "INSERT INTO pool VALUES(?,?)";

using protocol::member_or_null;

}  // namespace

// Queues a transfer to wait on the current head. The identifier must be the transfer's own digest,
// because it keys both the row and the map entry.
Status Branches::defer(sqlite::Database& ledger, std::string_view tx, const json::Value& transfer) {
  if (!protocol::is_transfer(transfer) || choice_.path().empty()) return fail("branch required");
  if (digest("tx", transfer) != tx) return fail("branch required");
  const std::optional<std::string> raw = canonical_within(transfer, message_limit);
  if (!raw) return fail("branch size");
  VL_ASSIGN(std::string payment, crypto::payment_id(transfer));
  if (const Waiting* queued = queue_.find(tx)) {
    // A payment queued on a head that is no longer preferred falls through and is tied to the
    // current head. It replaces its own row, so the queue limit is checked only for new entries.
    if (on_preferred(*queued) || choice_.included().contains(payment)) return {};
  } else if (queue_.size() >= queue_limit) {
    return fail("busy");
  }
  const std::string head = choice_.head();
  VL_ASSIGN(const protocol::State* state, choice_.state_at(ledger, head));
  // The resulting state is discarded: this only proves that the transfer applies on the head by
  // itself, not on top of others in the queue.
  VL_TRY(state->propose(transfer, state->time, json::Object{}));
  // The row is written before the map changes, so a failed write leaves queue_ as it was.
  VL_TRY(ledger.run(queue_upsert, {tx, head, sqlite::Blob{*raw}}));
  queue_.insert_or_assign(std::string(tx), Waiting{head, std::move(payment), transfer});
  return {};
}

Status Branches::advance(sqlite::Database& ledger, const protocol::State& committed, const json::Value& action,
                         Pool& pool) {
  std::optional<std::string> paid;
  if (protocol::is_transfer(action)) {
    VL_ASSIGN(paid, crypto::payment_id(action));
  }
  // The order of these steps matters. Orphaned transfers must be read while the old tree still
  // stands, and release_queue must ask the re-rooted tree which parents remain.
  VL_ASSIGN(Transfers collected, collect_orphaned(ledger, committed, action, paid));
  VL_TRY(keep_rebased(ledger, committed, action, paid, std::move(collected)));
  VL_TRY(choice_.advance(ledger, committed));
  // Every peer's delivery starts again from the first block of the re-rooted tree.
  deliveries_.clear();
  VL_TRY(release_queue(ledger, committed, pool));

  // Entries for operations that left the pool are dropped first; the loop below then tracks what
  // the pool holds now, including payments just released from the queue.
  OrderedMap<std::string, std::string> tracked;
  for (const auto& [tx, payment] : tracked_) {
    if (pool.contains(tx)) tracked.insert(tx, payment);
  }
  tracked_ = std::move(tracked);
  for (const auto& [tx, operation] : pool) VL_TRY(track(tx, operation));
  return {};
}

Result<Branches::Transfers> Branches::collect_orphaned(sqlite::Database& ledger, const protocol::State& committed,
                                                       const json::Value& action,
                                                       const std::optional<std::string>& paid) {
  // Only a committed block from outside the tree orphans the preferred branch, and only
  // when it is empty or carries the very action of the branch's first block.
  Transfers collected;
  const std::optional<json::Value>& preferred = choice_.preferred();
  if (!preferred || choice_.contains(committed.tip)) return collected;
  // `paid` is set only when the committed action is a transfer. A different transfer from the one
  // in the branch's first block therefore collects nothing.
  if (paid && member_or_null(*preferred, "action") != action) return collected;
  VL_TRY(choice_.transfers(ledger, collected));
  for (const auto& [tx, waiting] : queue_) {
    if (on_preferred(waiting)) collected.insert_or_assign(waiting.payment, waiting.transfer);
  }
  return collected;
}

Status Branches::keep_rebased(sqlite::Database& ledger, const protocol::State& committed, const json::Value& action,
                              const std::optional<std::string>& paid, Transfers collected) {
  if (collected.empty()) {
    if (rebase_.empty()) return {};
    // The rebased transfers were tested in order, each on top of those before it. With A, B, C
    // kept and A now committed, B and C still stand on the same state, so removing A is enough.
    if (paid && *paid == rebase_.begin()->first) {
      VL_TRY(ledger.run(rebased_removal, {*paid}));
      rebase_.erase(*paid);
      return {};
    }
    const json::Object* members = action.as_object();
    if (members == nullptr) return fail("object");
    // An empty or leak block changes no balance the rebased transfers rely on.
    if (members->empty() || members->contains("leak")) return {};
  }

  // Newly orphaned transfers go ahead of those rebased earlier. The whole set is then tested
  // again, so both the map and the table are emptied and refilled together.
  for (const auto& [payment, transfer] : rebase_) collected.insert_or_assign(payment, transfer);
  rebase_.clear();
  // The payment just committed must not be carried a second time.
  if (paid) collected.erase(*paid);
  VL_TRY(ledger.run(rebase_removal, {}));
  // Each transfer is tried on top of the ones kept before it; one that no longer
  // applies is dropped without a trace.
  protocol::State work = committed;
  for (const auto& [payment, transfer] : collected) {
    Result<protocol::Proposal> proposed = work.propose(transfer, work.time, json::Object{});
    if (!proposed.ok()) continue;
    const std::string raw = canonical(transfer);
    VL_TRY(ledger.run(rebased_insert, {payment, sqlite::Blob{raw}}));
    rebase_.insert(payment, transfer);
    // Only a kept transfer moves the working state on. If A applies, B fails and C follows, C is
    // tried on top of A alone.
    work = std::move(proposed->state);
  }
  return {};
}

Status Branches::release_queue(sqlite::Database& ledger, const protocol::State& committed, Pool& pool) {
  OrderedMap<std::string, Waiting> waiting = std::move(queue_);
  queue_.clear();
  OrderedMap<std::string, Waiting> kept;
  for (const auto& [tx, entry] : waiting) {
    // Still waiting on a block in the tree: the entry keeps its row and its relative order.
    if (choice_.contains(entry.parent)) {
      kept.insert(tx, entry);
      continue;
    }
    // Whether the payment moves to the pool or is dropped, its queue row goes.
    VL_TRY(ledger.run(queue_removal, {tx}));
    // A payment that waited on a block that lost is dropped.
    if (entry.parent != committed.tip || pool.contains(tx)) continue;
    // Each released payment is checked against the committed state alone, not on top of the others
    // released with it.
    VL_TRY(committed.propose(entry.transfer, committed.time, json::Object{}));
    const std::string raw = canonical(entry.transfer);
    VL_TRY(ledger.run(pool_insert, {tx, sqlite::Blob{raw}}));
    pool.insert(tx, entry.transfer);
  }
  queue_ = std::move(kept);
  return {};
}

// Both limits must be met, the number of blocks and the elapsed time. For example, if the activity
// started at height 100 and the window were 50 blocks, height 149 would not qualify however late
// its time. A block without a readable height or time gives false.
bool Branches::closing_period(const json::Value& block) const {
  const std::optional<protocol::activity::Activity>& activity = choice_.base().activity;
  if (!activity) return false;
  const std::optional<std::uint64_t> height = member_or_null(block, "height").as_u64();
  const std::optional<std::uint64_t> time = member_or_null(block, "time").as_u64();
  return height && time && *height >= activity->start + protocol::activity::window_blocks &&
         *time >= activity->started_at + protocol::activity::window_seconds;
}

json::Value Branches::status() const {
  // A set of payment identifiers, so a payment found in several places counts once. The views
  // point into the members read below and live only for this call.
  std::unordered_set<std::string_view> queued;
  for (const auto& entry : tracked_) queued.insert(entry.second);
  for (const auto& entry : rebase_) queued.insert(entry.first);
  for (const auto& [tx, waiting] : queue_) {
    if (on_preferred(waiting)) queued.insert(waiting.payment);
  }
  for (const auto& entry : choice_.included()) queued.insert(entry.first);
  const auto [height, slot] = choice_.head_position();
  return json::Object{{"height", height},
                      {"slot", slot},
                      {"tip", choice_.head()},
                      {"weight", choice_.weight()},
                      {"queued", queued.size()}};
}

// A payment in the preferred branch is reported as proposed, even if it is also still queued.
// Otherwise the rebase set, the tracked pool and the queue are searched, and nullopt means that
// none of them knows it.
std::optional<json::Value> Branches::pending(std::string_view payment) const {
  if (const json::Value* included = choice_.included().find(payment)) {
    return json::Object{{"height", 0}, {"proposed", true}, {"included", *included}};
  }
  bool known = rebase_.contains(payment);
  for (const auto& entry : tracked_) known = known || entry.second == payment;
  for (const auto& [tx, waiting] : queue_) known = known || (on_preferred(waiting) && waiting.payment == payment);
  if (!known) return std::nullopt;
  return json::Object{{"height", 0}, {"queued", true}};
}

}  // namespace veloran::branches
