// The leak block: validators that did not sign the timeouts of a stalled network lose
// part of their stake.
#include <string>
#include <string_view>

#include "crypto/key.h"
#include "lib/worker_pool.h"
#include "protocol/block_actions.h"
#include "protocol/values.h"
#include "protocol/votes/inactivity.h"

namespace veloran::protocol::blocks {

namespace {

// A score falls by this much for every registry period since the last leak.
constexpr std::uint64_t recovery_per_period = 16;

// The signers' timeouts, checked side by side: the pool reports the failure of the
// first signer in address order, as a check one after the other would.
Status check_signers(const State& current, const json::Object& signers, std::uint64_t round) {
  return WorkerPool::shared().run(signers.size(), [&](std::size_t i) -> Status {
    const auto& [voter, signature] = signers.at_index(i);
    VL_ASSIGN(const std::string_view signature_text, text(signature));
    VL_ASSIGN(const std::string statement, current.leak_statement(voter, round));
    // The quorum test found every signer among the validators.
    return crypto::check_signature(current.validators.find(voter)->key, signature_text, statement);
  });
}

}  // namespace

Status leak(const State& current, State& next, const json::Value& action, const json::Value& report) {
  VL_TRY(fields(report, {}));
  std::uint64_t round = rounds_per_stage;
  if (const json::Value* given = action.find("leakRound")) {
    VL_TRY(fields(action, {"leak", "leakRound"}));
    VL_ASSIGN(round, number(*given, rounds_per_stage + 1, max_round));
    if (round % rounds_per_stage != 0) return fail("leak window");
  } else {
    VL_TRY(fields(action, {"leak"}));
  }
  if (!current.leak_enabled() || current.available_stage(next.time) < round / rounds_per_stage) {
    return fail("premature leak");
  }
  // Alive enough to keep the chain going in maintenance, too few for ordinary blocks.
  const json::Value& timeouts = *action.find("leak");
  if (!current.has_quorum(timeouts, rounds_per_stage, true) || current.has_quorum(timeouts, 0, false)) {
    return fail("leak participation");
  }
  VL_ASSIGN(const json::Object* signers, map(timeouts));
  VL_TRY(check_signers(current, *signers, round));

  const std::uint64_t recovery = recovery_per_period * ((current.time - current.last_leak_time) / registry_seconds);
  for (const auto& [address, validator] : current.validators) {
    const std::uint64_t* score = current.scores.find(address);
    const votes::InactivityStep step =
        votes::inactivity_delta(validator.stake, score != nullptr ? *score : 0, recovery, signers->contains(address));
    next.validators.find(address)->stake -= step.penalty;
    next.burned += step.penalty;
    if (step.score == 0) {
      next.scores.erase(address);
    } else {
      next.scores.set(address, step.score);
    }
  }
  next.epoch += 1;
  next.last_leak_time = next.time;
  next.last_leak_height = next.height;
  return {};
}

}  // namespace veloran::protocol::blocks
