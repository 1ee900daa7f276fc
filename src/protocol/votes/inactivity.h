// One step of the inactivity leak for one validator.
#pragma once

#include <cstdint>

namespace veloran::protocol::votes {

struct InactivityStep {
  std::uint64_t score = 0;    // the validator's new inactivity score
  std::uint64_t penalty = 0;  // stake to burn; never leaves less than 1
  friend bool operator==(const InactivityStep&, const InactivityStep&) = default;
};

// The score first recovers by `recovery`; a participant then loses one more point,
// anyone else gains four and is fined score * stake / 2^26. All additions and
// subtractions saturate at 0 and 2^64 - 1.
InactivityStep inactivity_delta(std::uint64_t stake, std::uint64_t score, std::uint64_t recovery, bool participated);

}  // namespace veloran::protocol::votes
