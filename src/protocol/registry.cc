// Registry blocks, one per registry period, and the readiness challenge before them:
// candidates are made eligible within an allowance and later promoted to validators,
// in the readiness generations only once they have answered challenges in a row with
// enough validators' support.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "lib/worker_pool.h"
#include "protocol/block_actions.h"
#include "protocol/values.h"

namespace veloran::protocol::blocks {

namespace {

constexpr std::size_t most_answers = 16;   // "ready" entries of one registry block
constexpr std::size_t most_admitted = 16;  // candidates made eligible by one registry block
// "ZT-mesh-v6": periods from the registry that schedules a candidate to its activation.
constexpr std::uint64_t activation_delay = 4;
// Seconds a challenge stays open, at least, before the registry block that closes it.
constexpr std::uint64_t answer_time = 12;

void promote(State& next, const std::string& address, const admission::Candidate& candidate) {
  next.validators.insert(address, Validator{.key = candidate.key, .owner = candidate.owner, .stake = candidate.stake});
  next.candidates.erase(address);
}

// "ZT-mesh-v6": candidates scheduled for this period or earlier become validators, and
// those eligible since a settled period are scheduled.
void activate(const State& current, State& next, std::uint64_t period) {
  const std::uint64_t settled = std::min(current.period_of(current.time), period - 1);
  for (const auto& [address, candidate] : current.candidates) {
    if (candidate.activation != 0 && candidate.activation <= period) {
      promote(next, address, candidate);
    } else if (candidate.activation == 0 && candidate.eligible >= 1 && candidate.eligible <= settled) {
      next.candidates.find(address)->activation = period + activation_delay;
    }
  }
}

// Readiness proofs of the named signers, checked side by side on the state before the
// block (in the new one the period is already processed); the pool reports the first
// failure in the given order, as a check one after the other would.
struct Proof {
  std::string_view signer;
  const json::Value* proof;
};

Status check_proofs(const State& current, std::uint64_t period, const std::vector<Proof>& proofs, bool active) {
  return WorkerPool::shared().run(proofs.size(), [&](std::size_t i) -> Status {
    const auto& [signer, proof] = proofs[i];
    VL_ASSIGN(const std::string_view proof_text, text(*proof));
    return current.verify_readiness(signer, period, proof_text, active);
  });
}

// Promotes the listed candidates, in order, as far as the supporters' stake allows.
void promote_supported(const State& current, State& next, std::vector<const std::string*> listed,
                       std::uint64_t support_stake) {
  const std::uint64_t total = current.weight();
  std::erase_if(listed, [&](const std::string* address) { return current.candidates.find(*address)->stake > total / 2; });
  // Nobody left to promote: there is no first candidate to size the budget by.
  if (listed.empty()) return;
  const std::uint64_t surplus = 3 * support_stake / 2 > total ? 3 * support_stake / 2 - total : 0;
  const std::uint64_t cap = std::min(std::max(current.admission_limit(), current.candidates.find(*listed.front())->stake),
                                     total / 2);
  std::uint64_t budget = std::min(surplus, cap);
  for (const std::string* address : listed) {
    const admission::Candidate& candidate = *current.candidates.find(*address);
    if (candidate.stake > budget) break;
    promote(next, *address, candidate);
    budget -= candidate.stake;
  }
}

// The readiness generations: the candidates' answers to the challenge of this period and
// the validators' support decide who is promoted; the challenge closes.
Status collect_answers(const State& current, State& next, std::uint64_t period, const json::Value& action) {
  VL_ASSIGN(const json::Object* ready, map(*action.find("ready")));
  VL_ASSIGN(const json::Object* support, map(*action.find("support")));
  if (ready->size() > most_answers || support->size() > current.validators.size()) return fail("responses");
  if (current.requires_challenge(period)) {
    if (!current.challenge || current.challenge->period != period ||
        next.time < current.challenge->time + answer_time) {
      return fail("missing challenge");
    }
  } else if (!ready->empty() || !support->empty()) {
    return fail("unexpected responses");
  }
  for (const auto& [voter, proof] : *ready) {
    if (!current.candidates.contains(voter)) return fail("unexpected voter");
  }

  std::vector<Proof> answers;  // in candidate order
  for (const auto& [address, candidate] : current.candidates) {
    if (const json::Value* proof = ready->find(address)) answers.push_back({address, proof});
  }
  VL_TRY(check_proofs(current, period, answers, false));
  std::vector<const std::string*> listed;
  for (const auto& [address, candidate] : current.candidates) {
    std::uint64_t& count = next.candidates.find(address)->activation;
    if (!ready->contains(address)) {
      count = 0;
      continue;
    }
    if (candidate.activation == admission::trial_answers) listed.push_back(&address);
    count = candidate.activation == 0 ? 1 : admission::trial_answers;
  }

  if (listed.empty()) {
    if (!support->empty()) return fail("unexpected voter");
  } else {
    std::vector<Proof> supporters;
    for (const auto& [validator, proof] : *support) supporters.push_back({validator, &proof});
    VL_TRY(check_proofs(current, period, supporters, true));
    std::uint64_t support_stake = 0;
    for (const auto& [validator, proof] : *support) support_stake += current.validators.find(validator)->stake;
    promote_supported(current, next, std::move(listed), support_stake);
  }
  next.challenge.reset();
  next.challenge_tip.clear();
  return {};
}

// Candidates waiting since before this period become eligible in deposit order, within
// the allowance; the allowance a candidate did not fit is carried to the next period.
void admit(const State& current, State& next, std::uint64_t period) {
  if (next.validators.size() != current.validators.size()) next.epoch += 1;
  std::uint64_t allowance = current.admission_credit + current.admission_limit();
  next.admission_credit = 0;
  std::vector<std::string> waiting;
  for (const auto& [address, candidate] : next.candidates) {
    if (candidate.eligible == 0) waiting.push_back(address);
  }
  for (std::size_t i = 0; i < waiting.size() && i < most_admitted; ++i) {
    admission::Candidate& candidate = *next.candidates.find(waiting[i]);
    if (candidate.deposit >= period) return;
    if (candidate.stake > allowance) {
      next.admission_credit = allowance;
      return;
    }
    candidate.eligible = period + 1;
    candidate.activation = 0;
    allowance -= candidate.stake;
  }
}

}  // namespace

Status registry(const State& current, State& next, const json::Value& action) {
  if (current.readiness_enabled()) {
    VL_TRY(fields(action, {"ready", "registry", "support"}));
  } else {
    VL_TRY(fields(action, {"registry"}));
  }
  VL_ASSIGN(const std::uint64_t period, number(*action.find("registry"), 1, max_number));
  if (!current.registry_due(next.time) || period != current.period_of(next.time)) return fail("registry");
  next.registry_period = period;
  if (current.readiness_enabled()) {
    VL_TRY(collect_answers(current, next, period, action));
  } else {
    activate(current, next, period);
  }
  admit(current, next, period);
  return {};
}

Status challenge(const State& current, State& next, const json::Value& action) {
  VL_TRY(fields(action, {"challenge"}));
  VL_ASSIGN(const std::uint64_t period, number(*action.find("challenge"), 1, max_number));
  if (!current.requires_challenge(period) || current.challenge || period != current.period_of(next.time)) {
    return fail("challenge");
  }
  next.challenge = Challenge{.period = period, .height = next.height, .time = next.time};
  return {};
}

}  // namespace veloran::protocol::blocks
