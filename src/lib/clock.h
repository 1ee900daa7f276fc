// The one source of time for the engines and the node: wall time in whole Unix seconds
// and a monotonic instant. Engines take a Clock at construction and read it once per
// operation, so tests can drive several engines through one simulated time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace veloran {

// A point on the monotonic clock; only differences between instants mean anything.
using Instant = std::chrono::steady_clock::time_point;

class SimulatedClock;
class ShiftedClock;

// A cheap handle to the system's clocks, a simulated time or the system's shifted ahead;
// copies read the same time. A simulated or shifted handle keeps its time alive.
class Clock {
 public:
  // The system's wall clock (veloran::now) and std::chrono::steady_clock.
  static Clock system() { return Clock(nullptr); }

  std::uint64_t now() const;  // whole seconds since the Unix epoch
  Instant instant() const;

 private:
  friend SimulatedClock;
  friend ShiftedClock;
  struct Time;
  explicit Clock(std::shared_ptr<const Time> simulated) : simulated_(std::move(simulated)) {}

  std::shared_ptr<const Time> simulated_;  // null: the system's clocks
};

// Time that moves only when told to. Wall time and instant advance together; the wall
// time starts at the given Unix second, the instant at the steady clock's epoch.
// Safe to advance from one thread while others read.
class SimulatedClock {
 public:
  explicit SimulatedClock(std::uint64_t wall_seconds);

  Clock clock() const { return Clock(time_); }
  void advance(std::chrono::nanoseconds step);

 private:
  std::shared_ptr<Clock::Time> time_;
};

// The system's clocks with the wall time ahead by an offset that only grows; the instant
// stays the system's. For tests whose rules count hours or days of wall time.
class ShiftedClock {
 public:
  ShiftedClock();

  Clock clock() const { return Clock(time_); }
  // The wall time from now on runs `seconds` ahead of the system's; a smaller offset
  // than the current one changes nothing, so time never goes back. Safe from any thread.
  void ahead(std::uint64_t seconds);

 private:
  std::shared_ptr<Clock::Time> time_;
};

}  // namespace veloran
