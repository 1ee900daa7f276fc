// Named durable steps at which a test can break the program: the seams through which the
// crash tests check what survives (journal creation and write, signing, entering a
// round, moving to the next height).
//
// Built only into test builds (VELORAN_CRASH_POINTS, defined when the unit tests are
// built); elsewhere crash_point is an inline success that compiles to nothing.
//
// In a test build a point does nothing unless armed:
// - in process, by crash_points::fail_at: the chosen hit returns the storage error
//   "crash point <name>", so the step fails through its normal error path (never by an
//   exception, which would poison a signing key shared by the test binary);
// - in a child process, by the environment: VELORAN_CRASH_POINT=<name> and
//   VELORAN_CRASH_HIT=<n> (from 1; 1 when unset) make the n-th hit call
//   _exit(crash_exit_status) at once, with no clean-up, as a power cut would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace veloran {

#ifdef VELORAN_CRASH_POINTS

Status crash_point(std::string_view name);

namespace crash_points {

// Exit status of a process stopped at a crash point.
inline constexpr int crash_exit_status = 86;

// The hit-th time (from 1) the point is reached from now on, it fails; replaces any
// earlier arming. The counts of every point restart at zero.
void fail_at(std::string name, std::uint64_t hit = 1);
// Disarms the in-process failure and restarts the counts.
void reset();
// How often the point was reached since the last fail_at or reset.
std::uint64_t hits(std::string_view name);

}  // namespace crash_points

#else

inline Status crash_point(std::string_view) { return {}; }

#endif

}  // namespace veloran
