// Checks of what other nodes send: a block is rebuilt from its own inputs and must come
// out equal; a record's votes must also certify it. And the trial of one pooled
// operation, which builds no block.
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "lib/message.h"
#include "lib/worker_pool.h"
#include "protocol/block_actions.h"
#include "protocol/values.h"

namespace veloran::protocol {

namespace {

// Seconds a block may run ahead of the local clock. Leak, registry and challenge blocks
// get none: their rules depend on the time, which a proposer must not run ahead.
constexpr std::uint64_t allowed_drift = 60;

bool is_timed(const json::Value& action) {
  return action.find("leak") != nullptr || action.find("registry") != nullptr || action.find("challenge") != nullptr;
}

// preview() of `block`; `known` is null or the block's identifier.
Result<State> preview_block(const State& current, const json::Value& block, std::uint64_t now,
                            const std::string* known) {
  VL_ASSIGN(const std::uint64_t at, number(member_or_null(block, "time"), current.time, max_time));
  const json::Value& action = member_or_null(block, "action");
  const std::uint64_t drift = is_timed(action) ? 0 : allowed_drift;
  const std::uint64_t latest = now > std::numeric_limits<std::uint64_t>::max() - drift
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now + drift;
  if (at > latest) return fail("future");
  // Building reads nothing but this state and the block: an equal block built on an
  // equal state leads to the state it led to then.
  if (std::optional<State> after = current.block_cache->after(current, block)) return *std::move(after);
  const json::Value* report = block.find("activity");
  VL_ASSIGN(Proposal rebuilt,
            blocks::build(current, action, at, report != nullptr ? *report : json::Value(json::Object{})));
  if (rebuilt.block != block) return fail("invalid block");
  // Equal values have one canonical text, so the stored block's identifier is the rebuilt one's.
  blocks::Identity identity =
      known != nullptr ? blocks::Identity{*known, {}} : blocks::identify(current, rebuilt.block);
  blocks::seal(rebuilt, std::move(identity.digest));
  blocks::remember(current, rebuilt, std::move(identity.text));
  return std::move(rebuilt.state);
}

// accept() of `record`; `known` is null or the identifier of its block.
Result<State> accept_record(const State& current, const json::Value& record, std::uint64_t now,
                            const std::string* known) {
  VL_TRY(fields(record, {"block", "commit", "prepare", "round"}));
  VL_ASSIGN(const std::uint64_t round, number(*record.find("round"), 0, max_round));
  const json::Value& block = *record.find("block");
  VL_TRY(current.validate_round(block, round, now));
  const json::Value& prepare = *record.find("prepare");
  const json::Value& commit = *record.find("commit");
  VL_ASSIGN(const json::Object* prepares, map(prepare));
  VL_ASSIGN(const json::Object* commits, map(commit));
  for (const auto& [voter, vote] : *commits) {
    if (!prepares->contains(voter)) return fail("missing prepare");
  }
  VL_ASSIGN(State next, preview_block(current, block, now, known));
  const json::Value& action = member_or_null(block, "action");
  // Both vote sets side by side: the pool reports a failure of the prepare votes before
  // one of the commit votes, as checking one set after the other would.
  const std::pair<std::string_view, const json::Value*> sets[] = {{"prepare", &prepare}, {"commit", &commit}};
  VL_TRY(WorkerPool::shared().run(std::size(sets), [&](std::size_t i) -> Status {
    Result<std::uint64_t> stake = current.certificate(sets[i].first, next.tip, *sets[i].second, round, now, action);
    if (!stake.ok()) return std::move(stake).error();
    return {};
  }));
  return next;
}

}  // namespace

Result<State> State::preview(const json::Value& block, std::uint64_t now) const {
  return preview_block(*this, block, now, nullptr);
}

Result<State> State::accept(const json::Value& record, std::uint64_t now) const {
  return accept_record(*this, record, now, nullptr);
}

Result<State> State::accept(const json::Value& record, std::uint64_t now, const std::string& block_digest) const {
  return accept_record(*this, record, now, &block_digest);
}

Status State::check_queued(const json::Value& operation, std::uint64_t at) const {
  if (!readiness_enabled()) return fail("operation");
  const json::Value* data = operation.find("data");
  if (operation.find("payment") == nullptr && (data == nullptr || !data->is_object())) return fail("operation");
  VL_ASSIGN(State next, next_state(at));
  VL_ASSIGN(next, execute(std::move(next), operation));
  blocks::drop_departed_scores(next);
  return next.invariants();
}

}  // namespace veloran::protocol
