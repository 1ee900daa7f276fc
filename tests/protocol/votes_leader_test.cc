/*
 * These tests check how the leader of a round is chosen. From the second generation on, a digest
 * of seed, height and round is reduced to a ticket below the total stake, and the ticket is then
 * located among the validators' stakes. The expected tickets are worked out here by a separate
 * route, first_digest followed by remainder, and the Leader tests reuse them to predict whole
 * choices. The first generation ignores stakes and simply takes turns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/hash.h"
#include "lib/json/value.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "protocol/votes/leader.h"
#include "support/ledger.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using veloran::testing::outcome;
using veloran::testing::hex_id;
using veloran::testing::staked_state;

using json::Array;
using json::Value;

const std::string seed_a = sha3_512_hex("leader seed a");
const std::string seed_b = sha3_512_hex("leader seed b");

// The first attempt's digest, built through the general JSON message path.
Sha3Digest first_digest(const std::string& seed, std::uint64_t height, std::uint64_t round) {
  // The final 0 is the attempt number. Looking at the first attempt alone is enough, because for
  // totals up to 10^15 a 512-bit digest is practically never rejected.
  return sha3_512(message("leader-v2", Value(Array{seed, height, round, 0})));
}

// Schoolbook long division of the big-endian 512-bit digest by total, one byte at a
// time: r < total <= 10^15, so r * 256 + 255 stays far inside 64 bits.
std::uint64_t remainder(const Sha3Digest& digest, std::uint64_t total) {
  std::uint64_t r = 0;
  // For the bytes 1, 2 and total 5, r becomes 1 and then (256 + 2) % 5 = 3, the same as 258 % 5.
  for (unsigned char byte : digest) r = (r * 256 + byte) % total;
  return r;
}

TEST(LeaderTicket, MatchesLongDivisionOfTheDigest) {
  struct Row {
    const std::string* seed;
    std::uint64_t height, round, total;
  };
  // The rows reach the largest accepted height, round and total as well as small totals. With a
  // total of 1 the ticket can only be 0.
  const Row rows[] = {
      {&seed_a, 1, 0, 3},
      {&seed_a, 1, 0, 5},
      {&seed_a, 7, 12, 1000000000000000},
      {&seed_b, 1000000000000000, 2147483647, 999999999999989},
      {&seed_b, 42, 1000000, 700000000001},
      {&seed_b, 3, 5, 1ull << 40},  // a power of two: nothing is ever rejected
      {&seed_a, 9, 9, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("height " + std::to_string(row.height) + " round " + std::to_string(row.round) + " total " +
                 std::to_string(row.total));
    const Result<std::uint64_t> ticket = votes::leader_ticket(*row.seed, row.height, row.round, row.total);
    ASSERT_TRUE(ticket.ok()) << outcome(ticket);
    EXPECT_EQ(*ticket, remainder(first_digest(*row.seed, row.height, row.round), row.total));
    EXPECT_LT(*ticket, row.total);
  }
}

TEST(LeaderTicket, PowerOfTwoTotalIsTheLowBitsOfTheDigest) {
  const Sha3Digest digest = first_digest(seed_a, 11, 4);
  std::uint64_t low = 0;
  // The digest is big-endian, so its lowest 64 bits are the last eight bytes. The mask below then
  // keeps 40 bits, the last five bytes.
  for (int i = 56; i < 64; ++i) low = (low << 8) | digest[i];
  const Result<std::uint64_t> ticket = votes::leader_ticket(seed_a, 11, 4, 1ull << 40);
  ASSERT_TRUE(ticket.ok()) << outcome(ticket);
  EXPECT_EQ(*ticket, low & ((1ull << 40) - 1));
}

TEST(LeaderTicket, RefusesImpossibleInputsSeedFirst) {
  std::string upper = seed_a;
  // An uppercase A is refused whatever digit stood here, because identifiers are lowercase only.
  upper[5] = 'A';
  struct Row {
    const char* name;
    std::string seed;
    std::uint64_t height, round, total;
    const char* expected;
  };
  // The refused numbers lie one step outside their range: height 0 or 10^15 + 1, the same for the
  // total, and round 2^31. When seed and numbers are both bad, "identifier" shows that the seed is
  // checked first.
  const Row rows[] = {
      {"height 0", seed_a, 0, 0, 10, "leader input"},
      {"height above 10^15", seed_a, 1000000000000001, 0, 10, "leader input"},
      {"total 0", seed_a, 1, 0, 0, "leader input"},
      {"total above 10^15", seed_a, 1, 0, 1000000000000001, "leader input"},
      {"round 2^31", seed_a, 1, 2147483648, 10, "leader input"},
      {"uppercase digit", upper, 1, 0, 10, "identifier"},
      {"127 characters", seed_a.substr(1), 1, 0, 10, "identifier"},
      {"bad seed and bad numbers", seed_a.substr(1), 0, 2147483648, 0, "identifier"},
      {"bounds are inclusive", seed_a, 1000000000000000, 2147483647, 1000000000000000, "ok"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(votes::leader_ticket(row.seed, row.height, row.round, row.total)), row.expected) << row.name;
  }
}

TEST(WeightDeathTest, StakesBeyond64BitsStopTheProgram) {
  // 2^63 + 2^63 is 2^64, which would wrap to 0 in 64 bits. The last line of the test uses one less
  // and gets the largest value that fits.
  const State overflowing = staked_state(Generation::v6, {{'a', 1ull << 63}, {'b', 1ull << 63}});
  // EXPECT_DEATH runs the call in a child process, so this test goes on after the abort.
  EXPECT_DEATH(overflowing.weight(), "validator stakes overflow the total weight");
  EXPECT_DEATH(overflowing.threshold(), "validator stakes overflow the total weight");
  EXPECT_EQ(staked_state(Generation::v6, {{'a', 1ull << 63}, {'b', (1ull << 63) - 1}}).weight(), ~0ull);
}

TEST(Leader, FirstGenerationIsRoundRobinOverSortedAddresses) {
  // The insertion order differs from the sorted order and 'a' holds nearly all the stake, so
  // neither can pass for the expected rotation. Round 0 gives 7 mod 3 = 1, which is 'b'.
  State state = staked_state(Generation::v1, {{'c', 1}, {'a', 500}, {'b', 7}});
  state.height = 7;
  const char expected[] = {'b', 'c', 'a', 'b'};  // (round + 7) mod 3 over a, b, c
  for (std::uint64_t round = 0; round < 4; ++round) {
    const Result<std::string> leader = state.leader(round);
    ASSERT_TRUE(leader.ok()) << "round " << round << ": " << outcome(leader);
    EXPECT_EQ(*leader, hex_id(expected[round])) << "round " << round;
  }
}

TEST(Leader, RefusesRoundAboveLimitAndEmptySet) {
  // The first generation draws no ticket, yet it keeps the same round limit and also refuses an
  // empty set.
  for (Generation generation : {Generation::v1, Generation::v2, Generation::v10}) {
    const State state = staked_state(generation, {{'a', 10}});
    EXPECT_EQ(outcome(state.leader(2147483648)), "leader") << rules(generation).name;
    EXPECT_EQ(outcome(staked_state(generation, {}).leader(0)), "leader") << rules(generation).name;
  }
}

TEST(Leader, WeightedWalkFollowsInsertionOrder) {
  // Stakes 3, 1, 6 give ranges [0, 3), [3, 4), [4, 10) in insertion order.
  const State state = staked_state(Generation::v2, {{'e', 3}, {'1', 1}, {'9', 6}});
  EXPECT_EQ(state.weight(), 10u);
  for (std::uint64_t round = 0; round < 40; ++round) {
    // The chain identifier serves as the seed, with height 1, and the divisor is the total weight
    // of 10.
    const std::uint64_t ticket = remainder(first_digest(state.chain, 1, round), 10);
    // The insertion order 'e', '1', '9' is not the sorted one, so a walk over sorted addresses
    // would be caught. Ticket 3 is the single value that picks '1'.
    const std::string expected = hex_id(ticket < 3 ? 'e' : ticket < 4 ? '1' : '9');
    const Result<std::string> leader = state.leader(round);
    ASSERT_TRUE(leader.ok()) << "round " << round << ": " << outcome(leader);
    EXPECT_EQ(*leader, expected) << "round " << round << " ticket " << ticket;
  }
}

TEST(Leader, SwappingEqualStakesSwapsTheChosenValidator) {
  // Both states draw the same ticket. Tickets 0 to 4 pick the validator inserted first and 5 to 9
  // the second, so reversing the order must reverse the choice in each round.
  const State forward = staked_state(Generation::v6, {{'a', 5}, {'b', 5}});
  const State backward = staked_state(Generation::v6, {{'b', 5}, {'a', 5}});
  for (std::uint64_t round = 0; round < 16; ++round) {
    const Result<std::string> one = forward.leader(round);
    const Result<std::string> other = backward.leader(round);
    ASSERT_TRUE(one.ok() && other.ok()) << "round " << round;
    EXPECT_NE(*one, *other) << "round " << round;
  }
}

TEST(Leader, TotalOfOneAlwaysPicksTheFirstValidator) {
  const State state = staked_state(Generation::v4, {{'f', 1}});
  // The rounds run from 0 up to the highest one allowed, 2^31 - 1.
  for (std::uint64_t round : {0ull, 1ull, 1000000ull, 2147483647ull}) {
    const Result<std::string> leader = state.leader(round);
    ASSERT_TRUE(leader.ok()) << "round " << round;
    EXPECT_EQ(*leader, hex_id('f'));
  }
}

TEST(Leader, ShareTendsToStakeShare) {
  // With T = 4, ticket 0 picks 'a' and tickets 1 to 3 pick 'b'.
  const State state = staked_state(Generation::v10, {{'a', 1}, {'b', 3}});
  constexpr int rounds = 4000;
  int second = 0;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    const Result<std::string> leader = state.leader(round);
    ASSERT_TRUE(leader.ok()) << "round " << round;
    // The comparison adds 1 when 'b' leads. The tickets come from digests and not from a random
    // source, so the share is the same on each run, and the tolerance of 0.04 is more than five
    // standard deviations.
    second += *leader == hex_id('b');
  }
  // Expected 0.75 with a standard deviation near 0.007.
  EXPECT_NEAR(static_cast<double>(second) / rounds, 0.75, 0.04);
}

}  // namespace
}  // namespace veloran::protocol
