// The validator activity tracker kept in the state's `activity` field: which tracked
// validator answered the current window and how many windows in a row each answered
// or missed. A plain value, replaced block by block with an advanced copy.
#pragma once

#include <cstdint>
#include <string>

#include "lib/cow_map.h"

namespace veloran::protocol::activity {

// Its JSON form is the array [joined, missed, answered, responded], in this order.
struct Row {
  std::uint64_t joined = 0;    // height from which the validator is tracked
  std::uint64_t missed = 0;    // closed windows in a row without a response, 0 - 3
  std::uint64_t answered = 0;  // closed windows in a row with a response, 0 - 2 (2: ready)
  bool responded = false;      // a response for the current window was accepted
  friend bool operator==(const Row&, const Row&) = default;
};

struct Activity {
  std::string tip;              // block that started the current window; not in the root
  std::uint64_t start = 0;      // height at which the current window started
  std::uint64_t started_at = 0; // its time
  CowMap<std::string, Row> rows;  // by validator address
  friend bool operator==(const Activity&, const Activity&) = default;
};

}  // namespace veloran::protocol::activity
