// The validator activity tracker kept in the state's `activity` field: which tracked
// validator answered the current window and how many windows in a row each answered
// or missed. A plain value, replaced block by block with an advanced copy; none of its
// operations changes the tracker or the states it is given.
//
// A window closes after at least `window_blocks` blocks and `window_seconds` seconds.
// Answering `ready_answers` windows in a row makes a validator ready; missing
// `missed_limit` in a row makes it removable. Ready stake decides whether the set may
// grow (outside the registry generations) or lose a silent validator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/cow_map.h"
#include "lib/error.h"
#include "lib/json/value.h"

namespace veloran::protocol {
class State;
}

namespace veloran::protocol::activity {

inline constexpr std::uint64_t window_blocks = 12;
inline constexpr std::uint64_t window_seconds = 3600;
inline constexpr std::uint64_t missed_limit = 3;   // also where `missed` stops
inline constexpr std::uint64_t ready_answers = 2;  // also where `answered` stops

// Its JSON form is the array [joined, missed, answered, responded], in this order.
struct Row {
  std::uint64_t joined = 0;    // height from which the validator is tracked
  std::uint64_t missed = 0;    // closed windows in a row without a response, 0 - 3
  std::uint64_t answered = 0;  // closed windows in a row with a response, 0 - 2 (2: ready)
  bool responded = false;      // a response for the current window was accepted
  friend bool operator==(const Row&, const Row&) = default;
};

struct Activity {
  std::string tip;                // block that started the current window; not in the root
  std::uint64_t start = 0;        // height at which the current window started
  std::uint64_t started_at = 0;   // its time
  CowMap<std::string, Row> rows;  // by validator address

  // A tracker whose window starts at the state's tip, height and time, with a fresh row
  // for every validator.
  static Activity create(const State& state);

  // Digest under "activity-state-v1" of [start, started_at, {address: row}].
  std::string root() const;

  // The bytes `voter` signs as its response: the signing message under "activity-v1" of
  // [chain, start, tip, voter, joined]. "inactive" for a voter without a row;
  // "activity" for one that joined during this window or has already responded.
  Result<std::string> statement(std::string_view chain, std::string_view voter) const;

  // Checks one response (base64 signature text). "inactive" unless the voter is a
  // validator of the state, then statement()'s errors, then the signature check's.
  Status verify(const State& state, std::string_view voter, std::string_view signature) const;

  // The tracker after one block from `state` to `next`, with the block's responses (an
  // object from voter to signature): responses are checked in address order against
  // this tracker, rows follow the validator set of `next`, and the window closes once
  // both thresholds are passed. "object" for responses that are no object, "text" for a
  // signature that is no string, verify()'s errors, "activity row". The first bad
  // response fails the whole advance.
  Result<Activity> advance(const State& state, const State& next, const json::Value& responses) const;

  // Stake of the state's validators whose row is ready.
  std::uint64_t ready_weight(const State& state) const;

  // Whether a new validator of `amount` may join: always in the registry generations,
  // else only while ready stake is above two thirds of the stake including it.
  bool can_join(const State& state, std::uint64_t amount) const;

  // Whether the validator may be removed as inactive: it is tracked and a validator,
  // holds less than the whole stake, missed `missed_limit` windows in a row, and the
  // ready stake is above two thirds of the stake that remains.
  bool can_remove(const State& state, std::string_view validator) const;

  // Status object: "start", "started_at", "blocks", "seconds", "limit", "ready_weight"
  // and "can_join" (for the grant amount).
  json::Value describe(const State& state) const;

  friend bool operator==(const Activity&, const Activity&) = default;
};

}  // namespace veloran::protocol::activity
