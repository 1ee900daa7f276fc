/*
 * Derives how much stake a certificate must carry and which rounds the elapsed time permits.
 * Rounds fall into stages of rounds_per_stage: a round's stage can lower the stake needed, while
 * the time since the state's own time decides the highest stage open. require_round compares the
 * two stages, validate_round adds the rules for leak blocks, and has_quorum sums the voters'
 * stakes against the threshold. Signatures are not checked here.
 */
#include <algorithm>

#include "protocol/state.h"
#include "protocol/values.h"
#include "protocol/votes/leader.h"
#include "protocol/wide.h"

namespace veloran::protocol {

namespace {

constexpr std::uint64_t highest_stage = max_round / rounds_per_stage;  // 2147

// Exact floor(n * a / b) and ceil(n * a / b) for a stake n: the product needs 128 bits
// once n passes 2^64 / a.
std::uint64_t scaled_floor(std::uint64_t n, std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>(u128{n} * a / b);
}
std::uint64_t scaled_ceil(std::uint64_t n, std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>((u128{n} * a + (b - 1)) / b);
}

}  // namespace

// With the leak enabled exactly two thirds is enough; otherwise the sum must exceed it. For a
// total of 9 that is 6 against 7.
std::uint64_t State::threshold() const {
  const std::uint64_t total = weight();
  if (leak_enabled()) return scaled_ceil(total, 2, 3);
  return scaled_floor(total, 2, 3) + 1;
}

std::uint64_t State::maintenance_threshold() const { return scaled_ceil(weight(), 3, 5); }

std::uint64_t State::threshold_for(std::uint64_t round) const {
  if (protocol != Generation::v4) return threshold();
  const std::uint64_t stage = std::min<std::uint64_t>(round / rounds_per_stage, 3);
  if (stage == 0) return threshold();
  const std::uint64_t total = weight();
  // Stages 1 to 3 ask for more than 18/28, 16/26 and 14/24 of the total, but at least 3/5. For a
  // total of 1000 that is 643, 616 and 600.
  return std::max(scaled_floor(total, 20 - 2 * stage, 30 - 2 * stage) + 1, scaled_ceil(total, 3, 5));
}

std::uint64_t State::recovery_stage(std::uint64_t round) const {
  const std::uint64_t stage = round / rounds_per_stage;
  if (leak_enabled()) return stage;
  if (protocol == Generation::v4) return std::min<std::uint64_t>(stage, 3);
  return 0;
}

std::uint64_t State::available_stage(std::uint64_t now) const {
  // A clock behind the state's time counts as nothing elapsed; the plain difference would wrap to
  // a huge value and open late stages.
  const std::uint64_t elapsed = now > time ? now - time : 0;
  if (leak_enabled()) {
    // Right after a leak block the next maintenance window opens sooner.
    const std::uint64_t base = height != 0 && height == last_leak_height ? 384 : 1920;
    if (elapsed < base) return 0;
    // Reaching the base opens stage 1 and each further 384 one more: elapsed 2688 with base 1920
    // gives 768 / 384 + 1 = 3. Capping before the + 1 keeps the result within highest_stage.
    return std::min<std::uint64_t>((elapsed - base) / 384, highest_stage - 1) + 1;
  }
  if (protocol == Generation::v4) {
    if (elapsed >= 2400) return 3;
    if (elapsed >= 1800) return 2;
    if (elapsed >= 1200) return 1;
  }
  return 0;
}

Status State::require_round(std::uint64_t round, std::uint64_t now) const {
  // Where neither the leak nor v4 applies, both stages are 0 and only the max_round bound remains.
  if (round > max_round || available_stage(now) < recovery_stage(round)) {
    return fail("premature recovery or invalid round");
  }
  return {};
}

Status State::validate_round(const json::Value& block, std::uint64_t round, std::uint64_t now) const {
  VL_TRY(require_round(round, now));
  const json::Value* action = block.find("action");
  if (action == nullptr || action->find("leak") == nullptr) return {};
  // A leak without leakRound counts from the first round of stage 1.
  std::uint64_t leak_round = rounds_per_stage;
  if (const json::Value* given = action->find("leakRound")) {
    VL_ASSIGN(leak_round, number(*given, 1, max_round));
  }
  if (!leak_enabled() || round < leak_round) return fail("leak round");
  return {};
}

bool State::has_quorum(const json::Value& vote_set, std::uint64_t round, bool maintenance) const {
  const json::Object* voters = vote_set.as_object();
  if (voters == nullptr || round > max_round) return false;
  if (protocol == Generation::v1 && voters->size() < 3) return false;
  // Voters are distinct, so a larger set must name someone who is no validator.
  if (voters->size() > validators.size()) return false;
  std::uint64_t needed = 0;
  if (maintenance) {
    // The lower maintenance threshold exists only under the leak, and only from stage 1 on.
    if (!leak_enabled() || recovery_stage(round) < 1) return false;
    needed = maintenance_threshold();
  } else {
    needed = threshold_for(round);
  }
  // Distinct validators: their stakes sum to at most the total weight.
  std::uint64_t sum = 0;
  for (const auto& [voter, signature] : *voters) {
    const Validator* validator = validators.find(voter);
    if (validator == nullptr) return false;
    sum += validator->stake;
  }
  return sum >= needed;
}

}  // namespace veloran::protocol
