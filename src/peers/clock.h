// The clocks the mesh reads: a monotonic instant for its timers and deadlines, and the
// wall time in Unix seconds for what peers sign and check (contacts, offers, beacons).
// The mesh reads them through this interface so that tests can drive time.
#pragma once

#include <chrono>
#include <cstdint>

namespace veloran::peers {

using Instant = std::chrono::steady_clock::time_point;
using Milliseconds = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant instant() const = 0;
  virtual std::uint64_t unix_seconds() const = 0;
};

// The system's monotonic and wall clocks; lives for the whole process.
const Clock& system_clock();

}  // namespace veloran::peers
