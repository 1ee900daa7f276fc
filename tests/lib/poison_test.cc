#include "lib/poison.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "lib/error.h"

namespace veloran {
namespace {

// Changes guarded data and then fails by an exception, as a buggy holder would.
void throw_while_holding(PoisonMutex& mutex) {
  try {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonMutex, AnExceptionLeavingTheLockedScopePoisons) {
  PoisonMutex mutex;
  throw_while_holding(mutex);
  EXPECT_TRUE(mutex.poisoned());
  EXPECT_FALSE(mutex.lock().has_value());
  EXPECT_FALSE(mutex.lock().has_value()) << "the lock is released again after a refused lock()";
}

TEST(PoisonMutex, AnOrdinaryReturnDoesNotPoisonEvenWithAnError) {
  PoisonMutex mutex;
  auto fails_normally = [&]() -> Status {
    auto guard = mutex.lock();
    if (!guard) return fail("poisoned");
    return fail("busy");
  };
  EXPECT_EQ(fails_normally().error().reason(), "busy");
  EXPECT_EQ(fails_normally().error().reason(), "busy");
  EXPECT_FALSE(mutex.poisoned());

  std::optional<PoisonMutex::Guard> outer = mutex.lock();
  ASSERT_TRUE(outer.has_value());
  std::optional<PoisonMutex::Guard> moved(std::move(*outer));
  outer.reset();  // the moved-from guard no longer owns the lock
  moved.reset();
  EXPECT_TRUE(mutex.lock().has_value());
  EXPECT_FALSE(mutex.poisoned());
}

// A destructor that takes the lock while another exception unwinds the stack leaves
// normally: that holder did not fail, so the mutex stays healthy.
TEST(PoisonMutex, LockingDuringUnwindingOfAnUnrelatedExceptionDoesNotPoison) {
  PoisonMutex mutex;
  struct LocksOnDestruction {
    PoisonMutex& mutex;
    ~LocksOnDestruction() { auto guard = mutex.lock(); }
  };
  try {
    LocksOnDestruction locks{mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.poisoned());
  EXPECT_TRUE(mutex.lock().has_value());
}

TEST(PoisonMutex, AWaiterGetsNothingWhenTheHolderFails) {
  PoisonMutex mutex;
  std::atomic<bool> holding{false};
  std::atomic<bool> waiter_got_lock{true};
  std::thread holder([&] {
    try {
      auto guard = mutex.lock();
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  });
  while (!holding) std::this_thread::yield();
  waiter_got_lock = mutex.lock().has_value();
  holder.join();
  EXPECT_FALSE(waiter_got_lock);
}

}  // namespace
}  // namespace veloran
