/*
 * Tests a pool whose run() calls a function for each index from 0 up to a count and returns one
 * Status for the whole batch. The calling thread takes part in the work beside the pool's own
 * threads, which several tests depend on. They cover complete runs, stopping after a failure,
 * which of several failures is reported, runs started from inside a task, and the pool shared by
 * the process.
 */
#include "lib/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "lib/error.h"

namespace veloran {
namespace {

TEST(WorkerPool, RunsEveryIndexExactlyOnce) {
  WorkerPool pool(4);
  // No task at all, fewer tasks than workers, and far more than workers.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{10000}}) {
    std::vector<std::atomic<int>> calls(count);
    // Plain integers suffice because each task writes only its own element, and they are read
    // after run() has returned. The call counts are atomic so that an index run twice at the same
    // moment is still counted twice.
    std::vector<std::uint64_t> squares(count, 0);
    const Status status = pool.run(count, [&](std::size_t i) {
      calls[i].fetch_add(1);
      squares[i] = static_cast<std::uint64_t>(i) * i;
      return Status();
    });
    EXPECT_TRUE(status.ok()) << count << " tasks";
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(calls[i].load(), 1) << "index " << i << " of " << count;
      ASSERT_EQ(squares[i], static_cast<std::uint64_t>(i) * i) << "index " << i << " of " << count;
    }
  }
}

TEST(WorkerPool, AFailureStopsTheRemainingTasks) {
  WorkerPool pool(4);
  std::atomic<bool> first_done{false};
  std::atomic<int> ran{0};
  const Status status = pool.run(10000, [&](std::size_t i) -> Status {
    ran.fetch_add(1);
    if (i == 0) {
      first_done = true;
      return fail("signature");
    }
    while (!first_done) std::this_thread::yield();
    // Other tasks wait until index 0 is about to fail, then take at least 100 microseconds each.
    // That gives the pool time to record the failure before many more indices start; the limit of
    // 1000 out of 10000 leaves room for slow scheduling.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return {};
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().reason(), "signature");
  EXPECT_LT(ran.load(), 1000) << "tasks kept starting after the failure";
}

// Five threads (the caller and four workers) each hold one task until all five run,
// so every task runs. Of the two failing indices one fails at once and the other 20 ms
// later: the lowest index wins either way, so neither "first in time" nor "last
// writer" passes both rows.
TEST(WorkerPool, ReportsTheLowestFailedIndexWhicheverFailsFirst) {
  struct Case {
    const char* name;
    std::size_t fails_first;
    std::size_t fails_later;
  };
  const Case cases[] = {
      {"higher index fails first", 3, 1},
      {"lower index fails first", 1, 3},
  };
  for (const Case& c : cases) {
    WorkerPool pool(4);
    // Counts the caller too: with only the four workers taking tasks, the fifth would never arrive
    // and the test would hang. A latch works once, so each row gets its own.
    std::latch all_started(5);
    const Status status = pool.run(5, [&](std::size_t i) -> Status {
      all_started.arrive_and_wait();
      if (i == c.fails_later) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (i == c.fails_first || i == c.fails_later) return fail("fail " + std::to_string(i));
      return {};
    });
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().reason(), "fail 1") << c.name;
  }
}

TEST(WorkerPool, NestedRunsOnTheSamePoolComplete) {
  WorkerPool pool(2);
  std::vector<std::uint64_t> sums(8, 0);
  const Status status = pool.run(sums.size(), [&](std::size_t outer) -> Status {
    std::atomic<std::uint64_t> sum{0};
    // Eight outer tasks compete for three threads and each waits for an inner run. If waiting
    // threads did not help with the inner work, all of them could block and the test would never
    // end.
    VL_TRY(pool.run(100, [&](std::size_t inner) {
      sum += inner;
      return Status();
    }));
    sums[outer] = sum;
    return {};
  });
  ASSERT_TRUE(status.ok());
  // 0 + 1 + ... + 99 = 99 * 100 / 2 = 4950.
  for (std::size_t i = 0; i < sums.size(); ++i) EXPECT_EQ(sums[i], 4950u) << "outer task " << i;

  const Status inner_failure = pool.run(4, [&](std::size_t outer) {
    // The inner Status is returned as the outer task's own, so one failure at 2/10 must come up
    // through both runs with its reason unchanged.
    return pool.run(50, [&](std::size_t inner) -> Status {
      if (outer == 2 && inner == 10) return fail("inner");
      return {};
    });
  });
  ASSERT_FALSE(inner_failure.ok());
  EXPECT_EQ(inner_failure.error().reason(), "inner");
}

TEST(WorkerPool, SharedPoolHasOneWorkerPerHardwareThread) {
  WorkerPool& shared = WorkerPool::shared();
  EXPECT_EQ(&shared, &WorkerPool::shared());
  // hardware_concurrency() may return 0 when the number is unknown; the pool must still have one
  // worker then.
  EXPECT_EQ(shared.threads(), std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<int> ran{0};
  EXPECT_TRUE(shared.run(64, [&](std::size_t) {
    ++ran;
    return Status();
  }).ok());
  EXPECT_EQ(ran.load(), 64);
}

}  // namespace
}  // namespace veloran
