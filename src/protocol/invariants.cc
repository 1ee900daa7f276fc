// The consistency checks every derived state passes before anybody sees it.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "protocol/state.h"
#include "protocol/values.h"

namespace veloran::protocol {

namespace {

// Larger budget rule of the readiness generations: n * 317440 + extra, saturating.
std::uint64_t readiness_budget(std::uint64_t validators, std::uint64_t extra) {
  std::uint64_t product = 0;
  std::uint64_t budget = 0;
  // For 100 validators and an extra of 2097152 this gives 31744000 + 2097152 = 33841152. An
  // overflow yields the largest value instead of a small wrapped one.
  if (__builtin_mul_overflow(validators, std::uint64_t{317440}, &product) ||
      __builtin_add_overflow(product, extra, &budget)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return budget;
}

}  // namespace

// Sums only overflow in a corrupt state; such a state fails rather than wrapping.
Status State::invariants() {
  std::uint64_t active = 0;
  for (const auto& [address, validator] : validators) {
    if (__builtin_add_overflow(active, validator.stake, &active)) return fail("active stake");
  }
  if (active == 0) return fail("active stake");
  if (protocol == Generation::v1 && validators.size() < 4) return fail("active stake");

  // Shared by the validator and candidate loops, so one owner cannot back two validators, two
  // candidates or one of each. It holds views into strings that this method leaves unchanged.
  std::unordered_set<std::string_view> owners;
  for (const auto& [address, validator] : validators) {
    if (validator.stake == 0 || !owners.insert(validator.owner).second || exiting.contains(validator.owner)) {
      return fail("duplicate owner or empty stake");
    }
  }

  if (!scores.empty() && !leak_enabled()) return fail("leak state");
  for (const auto& [address, score] : scores) {
    // When a validator leaves the set its score has to go too, or the state fails here.
    if (!validators.contains(address)) return fail("unknown scored voter");
  }

  if (!candidates.empty() && !registry_enabled()) return fail("pending");
  std::uint64_t sum = 0;
  // The running sum must end equal to supply: validator stakes, reserve, burned, candidate stakes,
  // account balances and exiting amounts. Moving 5 from a balance to a stake keeps it equal;
  // adding 5 to a balance alone fails.
  if (__builtin_add_overflow(active, reserve, &sum) || __builtin_add_overflow(sum, burned, &sum)) {
    return fail("supply");
  }
  for (const auto& [address, candidate] : candidates) {
    if (validators.contains(address) || !owners.insert(candidate.owner).second ||
        exiting.contains(candidate.owner)) {
      return fail("pending");
    }
    if (__builtin_add_overflow(sum, candidate.stake, &sum)) return fail("supply");
  }
  for (const auto& [address, account] : accounts) {
    if (__builtin_add_overflow(sum, account.balance, &sum)) return fail("supply");
  }
  for (const auto& [owner, record] : exiting) {
    if (__builtin_add_overflow(sum, record.amount, &sum)) return fail("supply");
  }
  if (sum != supply) return fail("supply");

  // Every check passed: only now may the budget move, and only upwards.
  const std::uint64_t n = validators.size();
  // The larger value wins, so the budget does not shrink when validators leave. If a v7 state goes
  // from 100 validators to 90, the budget stays at 33841152 or more, although the readiness rule
  // gives only 30666752 for 90.
  frame_budget = std::max(frame_budget, certificate_budget(n));
  if (is_one_of(protocol, {Generation::v7, Generation::v8})) {
    frame_budget = std::max(frame_budget, readiness_budget(n, 2097152));
  } else if (is_one_of(protocol, {Generation::v9, Generation::v10})) {
    frame_budget = std::max(frame_budget, readiness_budget(n, 12582912));
  }
  return {};
}

}  // namespace veloran::protocol
