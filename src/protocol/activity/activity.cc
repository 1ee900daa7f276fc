/*
 * Tracks which validators answer a signed activity request in each window, and derives from that
 * who counts as ready and who may be removed. advance works on a copy: it records verified
 * answers, follows changes in membership and, when a window closes, turns the answers into
 * counters. The joining and removal rules then read those counters through ready_weight. Errors
 * leave the current tracker unchanged.
 */
#include "protocol/activity/activity.h"

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "protocol/values.h"
#include "protocol/wide.h"

namespace veloran::protocol::activity {

namespace {

Row fresh_row(std::uint64_t height) { return Row{.joined = height, .missed = 0, .answered = 0, .responded = false}; }

}  // namespace

// The first validators join at the very height where the window starts, so they may answer in it
// and are judged when it closes.
Activity Activity::create(const State& state) {
  Activity tracker{.tip = state.tip, .start = state.height, .started_at = state.time, .rows = {}};
  for (const auto& [address, validator] : state.validators) tracker.rows.set(address, fresh_row(state.height));
  return tracker;
}

std::string Activity::root() const {
  json::Object table;
  for (const auto& [address, row] : rows) {
    table.set(address, json::Array{row.joined, row.missed, row.answered, row.responded});
  }
  return digest("activity-state-v1", json::Array{start, started_at, std::move(table)});
}

// Gives the text a voter signs, or an error if it may not answer now: it joined after the window
// began, or its answer is already recorded. As the joining height is signed too, a signature does
// not carry over to a later membership with another height.
Result<std::string> Activity::statement(std::string_view chain, std::string_view voter) const {
  const Row* row = rows.find(voter);
  if (row == nullptr) return fail("inactive");
  if (row->joined > start || row->responded) return fail("activity");
  return message("activity-v1", json::Array{chain, start, tip, voter, row->joined});
}

Status Activity::verify(const State& state, std::string_view voter, std::string_view signature) const {
  const Validator* validator = state.validators.find(voter);
  if (validator == nullptr) return fail("inactive");
  VL_ASSIGN(const std::string signed_bytes, statement(state.chain, voter));
  return crypto::check_signature(validator->key, signature, signed_bytes);
}

// Answers are checked against `state`, the membership before the step, while `next` decides which
// rows remain. A voter leaving in this step can therefore still answer, and its row is dropped
// afterwards.
Result<Activity> Activity::advance(const State& state, const State& next, const json::Value& responses) const {
  Activity after = *this;
  VL_ASSIGN(const json::Object* answers, map(responses));
  for (const auto& [voter, signature] : *answers) {
    VL_ASSIGN(std::string_view signature_text, text(signature));
    VL_TRY(verify(state, voter, signature_text));
    Row* row = after.rows.modify(voter);
    if (row == nullptr) return fail("activity row");
    // Cleared at once, not at the window's close, so an answer immediately stops can_remove from
    // accepting this validator.
    row->missed = 0;
    row->responded = true;
  }

  // Collected first so that the map is not erased from while it is being walked.
  std::vector<std::string> departed;
  for (const auto& [address, row] : after.rows) {
    if (!next.validators.contains(address)) departed.push_back(address);
  }
  for (const std::string& address : departed) after.rows.erase(address);
  // A validator that comes back starts afresh, whatever its old row said.
  for (const auto& [address, validator] : next.validators) {
    if (!state.validators.contains(address)) after.rows.set(address, fresh_row(next.height));
  }

  // Both the block count and the time must be reached. The min keeps the unsigned subtraction from
  // wrapping: height 90 against start 100 gives 0.
  const bool closes = next.height - std::min(next.height, start) >= window_blocks &&
                      next.time - std::min(next.time, started_at) >= window_seconds;
  if (!closes) return after;
  std::vector<std::string> judged;
  for (const auto& [address, row] : after.rows) {
    // With a start of 100, a validator that joined at 130 is passed over, since it could not
    // answer. If this window closes at 200, it takes part in the next one.
    if (row.joined <= start) judged.push_back(address);
  }
  for (const std::string& address : judged) {
    Row& row = *after.rows.modify(address);
    if (row.responded) {
      row.missed = 0;
      // Capped at ready_answers, which the equality test in ready_weight relies on. One missed
      // window sets the count back to 0.
      row.answered = std::min(row.answered + 1, ready_answers);
    } else {
      row.missed = std::min(row.missed + 1, missed_limit);
      row.answered = 0;
    }
    row.responded = false;
  }
  after.start = next.height;
  after.started_at = next.time;
  return after;
}

// Sums the stake of validators whose run of answered windows is full; rows without a validator in
// `state` add nothing.
std::uint64_t Activity::ready_weight(const State& state) const {
  std::uint64_t ready = 0;
  for (const auto& [address, row] : rows) {
    if (row.answered != ready_answers) continue;
    if (const Validator* validator = state.validators.find(address)) ready += validator->stake;
  }
  return ready;
}

bool Activity::can_join(const State& state, std::uint64_t amount) const {
  if (state.registry_enabled()) return true;
  // Ready stake must exceed two thirds of the total including the newcomer, whose own stake is not
  // ready yet. With weight 90 and amount 10, 67 is enough (201 > 200) and 66 is not. The 128-bit
  // arithmetic keeps the products from overflowing.
  return 3 * u128{ready_weight(state)} > 2 * (u128{state.weight()} + amount);
}

bool Activity::can_remove(const State& state, std::string_view validator) const {
  const Row* row = rows.find(validator);
  const Validator* record = state.validators.find(validator);
  if (row == nullptr || record == nullptr) return false;
  const std::uint64_t total = state.weight();
  // A validator holding the whole weight cannot be removed, which also keeps the remainder below
  // above zero.
  if (record->stake >= total || row->missed < missed_limit) return false;
  // Measured against what remains: total 100 and stake 10 need 3 * ready above 180, so 61 passes
  // and 60 does not.
  return 3 * u128{ready_weight(state)} > 2 * u128{total - record->stake};
}

json::Value Activity::describe(const State& state) const {
  return json::Object{{"start", start},
                      {"started_at", started_at},
                      {"blocks", window_blocks},
                      {"seconds", window_seconds},
                      {"limit", missed_limit},
                      {"ready_weight", ready_weight(state)},
                      {"can_join", can_join(state, min_stake)}};
}

}  // namespace veloran::protocol::activity
