/*
 * Checks a simulated clock that moves only by hand, with every handle reading the same time, and a
 * system clock whose readings are bracketed by direct ones.
 */
#include "lib/clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "lib/message.h"

namespace veloran {
namespace {

using namespace std::chrono_literals;

TEST(Clock, SimulatedTimeMovesOnlyWhenAdvancedAndForEveryHandle) {
  SimulatedClock time(1000);
  const Clock first = time.clock();
  const Clock second = first;
  const Instant start = first.instant();
  EXPECT_EQ(first.now(), 1000u);

  time.advance(999ms);
  // 999 ms past second 1000 still reads 1000; one more millisecond completes the second and gives
  // 1001.
  EXPECT_EQ(first.now(), 1000u) << "wall time counts whole seconds";
  EXPECT_EQ(second.instant() - start, 999ms);
  time.advance(1ms);
  EXPECT_EQ(second.now(), 1001u);
  time.advance(90s);
  EXPECT_EQ(first.now(), 1091u);
  EXPECT_EQ(time.clock().instant() - start, 91s);
}

TEST(Clock, SystemClockReadsTheSystem) {
  const Clock clock = Clock::system();
  const std::uint64_t before = now();
  const std::uint64_t read = clock.now();
  EXPECT_GE(read, before);
  EXPECT_LE(read, now());
  const Instant a = clock.instant();
  EXPECT_LE(a, clock.instant());
}

}  // namespace
}  // namespace veloran
