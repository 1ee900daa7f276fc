/*
 * Computes one validator's inactivity step in saturating 64-bit arithmetic, widening to 128 bits
 * only for the product of score and stake.
 */
#include "protocol/votes/inactivity.h"

#include <limits>

#include "protocol/wide.h"

namespace veloran::protocol::votes {

namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

}  // namespace

InactivityStep inactivity_delta(std::uint64_t stake, std::uint64_t score, std::uint64_t recovery, bool participated) {
  const std::uint64_t recovered = saturating_sub(score, recovery);
  if (participated) return {saturating_sub(recovered, 1), 0};
  const std::uint64_t raised = saturating_add(recovered, 4);
  // The raised score sets the fine: stake 2^26, score 10 and recovery 3 give raised 11 and a fine
  // of 11.
  const u128 fine = (u128{raised} * stake) >> 26;
  // The cap also keeps the cast below lossless; a stake of 0 or 1 yields no penalty.
  const std::uint64_t cap = saturating_sub(stake, 1);
  return {raised, fine < cap ? static_cast<std::uint64_t>(fine) : cap};
}

}  // namespace veloran::protocol::votes
