/*
 * Reads time from the system, from the system plus an offset, or from a counter moved by hand.
 * Handles share one state with the clock that made them, so a step or shift shows in every copy.
 */
#include "lib/clock.h"

#include <atomic>

#include "lib/message.h"

namespace veloran {

struct Clock::Time {
  std::uint64_t start_seconds = 0;
  std::atomic<std::int64_t> elapsed_nanos{0};
  // Set before any handle exists and not changed after, so it needs no atomic.
  bool shifted = false;                  // the system's clocks, the wall time `offset` seconds ahead
  std::atomic<std::uint64_t> offset{0};
};

std::uint64_t Clock::now() const {
  if (!simulated_) return veloran::now();
  if (simulated_->shifted) return veloran::now() + simulated_->offset.load();
  const auto elapsed = std::chrono::nanoseconds(simulated_->elapsed_nanos.load());
  // Part seconds are dropped: start 100 with 1.5 s elapsed reads 101.
  return simulated_->start_seconds + static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(elapsed).count());
}

Instant Clock::instant() const {
  if (!simulated_ || simulated_->shifted) return std::chrono::steady_clock::now();
  return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(simulated_->elapsed_nanos.load())));
}

SimulatedClock::SimulatedClock(std::uint64_t wall_seconds) : time_(std::make_shared<Clock::Time>()) {
  time_->start_seconds = wall_seconds;
}

void SimulatedClock::advance(std::chrono::nanoseconds step) { time_->elapsed_nanos.fetch_add(step.count()); }

ShiftedClock::ShiftedClock() : time_(std::make_shared<Clock::Time>()) { time_->shifted = true; }

void ShiftedClock::ahead(std::uint64_t seconds) {
  std::uint64_t current = time_->offset.load();
  // A failed exchange reloads `current`, so a larger offset stored meanwhile by another thread
  // ends the loop.
  while (seconds > current && !time_->offset.compare_exchange_weak(current, seconds)) {
  }
}

}  // namespace veloran
