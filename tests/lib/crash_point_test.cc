/*
 * Arms crash points in two ways and checks which hit stops. Armed by call, the chosen hit returns
 * a storage error; armed through the environment, it ends a child process with a fixed exit
 * status. Hits are counted by name in state that outlives a single call, so the first test clears
 * it again.
 */
#include "lib/crash_point.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/outcome.h"

namespace veloran {
namespace {

using veloran::testing::outcome;

TEST(CrashPoint, FailsTheChosenHitOnlyAsAStorageError) {
  crash_points::fail_at("journal.row", 2);
  EXPECT_EQ(outcome(crash_point("journal.row")), "ok");
  EXPECT_EQ(outcome(crash_point("sign.key")), "ok");
  Status second = crash_point("journal.row");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().reason(), "crash point journal.row");
  EXPECT_TRUE(second.error().is_storage());
  // Only hit 2 fails: the third passes, yet is counted.
  EXPECT_EQ(outcome(crash_point("journal.row")), "ok");
  EXPECT_EQ(crash_points::hits("journal.row"), 3u);
  EXPECT_EQ(crash_points::hits("sign.key"), 1u);
  EXPECT_EQ(crash_points::hits("never"), 0u);

  crash_points::fail_at("journal.row", 1);
  EXPECT_EQ(crash_points::hits("journal.row"), 0u) << "arming restarts the counts";
  crash_points::reset();
  EXPECT_EQ(outcome(crash_point("journal.row")), "ok");
}

TEST(CrashPointDeathTest, EnvironmentStopsAChildAtTheChosenHit) {
  // This style re-executes the test binary, so the child counts from zero.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The closing $ rejects output after the third hit.
  EXPECT_EXIT(
      {
        ::setenv("VELORAN_CRASH_POINT", "sign.key", 1);
        ::setenv("VELORAN_CRASH_HIT", "3", 1);
        (void)crash_point("sign.key");
        (void)crash_point("other");
        (void)crash_point("sign.key");
        std::fputs("before the third hit\n", stderr);
        (void)crash_point("sign.key");
        std::fputs("after the third hit\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(crash_points::crash_exit_status), "before the third hit\n$");
}

}  // namespace
}  // namespace veloran
