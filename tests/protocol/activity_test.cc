/*
 * Checks how Activity tracks which validators answer within a window and what follows for joining
 * and removal. Activity::create opens a window with one row per validator; statement gives the
 * text a validator signs, and advance takes the signed responses, closes the window when it is due
 * and returns a new Activity. Rows are scored at closing, and can_join, can_remove and
 * ready_weight read those scores. The tests build trackers by hand with tracker(), so each starts
 * from exactly the rows it needs; those that need real signatures share signed_fixture().
 */
#include "protocol/activity/activity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "lib/hash.h"
#include "lib/json/value.h"
#include "protocol/state.h"
#include "support/keys.h"
#include "support/ledger.h"
#include "support/outcome.h"

namespace veloran::protocol::activity {
namespace {

using veloran::testing::hex_id;
using veloran::testing::outcome;

const std::string chain = hex_id('c');
// Must equal the tip that staked_state gives its states, because the first test expects
// Activity::create to copy this value from there.
const std::string tip = hex_id('7');

// Rebuilds the signed text by hand, so the tests pin its exact bytes. The zero byte between tag
// and JSON is built as a one-character string because a "\0" literal would be read as an empty C
// string.
std::string signing_message(const std::string& tag, const std::string& json) {
  return "ZT/mesh/1/" + tag + std::string(1, '\0') + json;
}

// Validators hex_id(digit) with the given stakes under made-up keys.
State state_with(std::initializer_list<std::pair<char, std::uint64_t>> stakes, Generation generation = Generation::v5) {
  return veloran::testing::staked_state(generation, stakes);
}

// Starts a window at the given height and time, with the rows as listed and no check that they fit
// a validator set.
Activity tracker(std::uint64_t start, std::uint64_t started_at,
                 std::initializer_list<std::pair<std::string, Row>> rows) {
  Activity activity{.tip = tip, .start = start, .started_at = started_at, .rows = {}};
  for (const auto& [address, row] : rows) activity.rows.set(address, row);
  return activity;
}

// Copies the rows in the container's own order, so comparisons also check that they come out
// sorted by address.
std::vector<std::pair<std::string, Row>> rows_of(const Activity& activity) {
  return {activity.rows.begin(), activity.rows.end()};
}

// Two validators with real keys that sign their responses once per process.
struct Signed {
  // The states passed to advance in the tests of responses; its height and time are chosen so that
  // the window below stays open.
  State state;
  Activity activity;
  std::string first = veloran::testing::test_key(1)->address();
  std::string second = veloran::testing::test_key(2)->address();

  Signed() {
    state.protocol = Generation::v5;
    state.chain = chain;
    state.tip = tip;
    state.height = 30;
    state.time = 9000;
    for (int key : {1, 2}) {
      const crypto::Key& k = *veloran::testing::test_key(key);
      state.validators.insert(k.address(), Validator{crypto::b64(k.public_key()), hex_id('0'), 50});
    }
    // The window starts at height 20, so the first validator, who joined at 21, may not answer in
    // it, while the second, who joined at 10, may.
    activity = tracker(20, 5000, {{first, Row{.joined = 21}}, {second, Row{.joined = 10}}});
  }

  // Signs for test key 1 or 2 without checking that a statement exists. With the rows above that
  // holds for key 2 only, as key 1 joined after the start.
  std::string response(int key) const {
    const crypto::Key& k = *veloran::testing::test_key(key);
    return *k.sign64(*activity.statement(chain, k.address()));
  }
};

const Signed& signed_fixture() {
  // Built on first use and shared by the tests, hence const; a test that needs other rows copies
  // it first.
  static const Signed fixture;
  return fixture;
}

TEST(Activity, CreateTracksEveryValidatorFromTheTip) {
  const std::string a = hex_id('a');
  const std::string b = hex_id('b');
  // Inserted with b before a, while the expected rows and the root below list a first.
  State state = state_with({{'b', 1}, {'a', 2}});
  state.height = 5;
  state.time = 1000;
  const Activity activity = Activity::create(state);
  EXPECT_EQ(activity.tip, tip);
  EXPECT_EQ(activity.start, 5u);
  EXPECT_EQ(activity.started_at, 1000u);
  const Row fresh{.joined = 5, .missed = 0, .answered = 0, .responded = false};
  EXPECT_EQ(rows_of(activity), (std::vector<std::pair<std::string, Row>>{{a, fresh}, {b, fresh}}));
  // A row is written as [joined, missed, answered, responded], so a change of field order or type
  // would change the root.
  const std::string rows = "{\"" + a + "\":[5,0,0,false],\"" + b + "\":[5,0,0,false]}";
  EXPECT_EQ(activity.root(), sha3_512_hex(signing_message("activity-state-v1", "[5,1000," + rows + "]")));

  Activity moved = activity;
  moved.tip = hex_id('9');
  EXPECT_EQ(moved.root(), activity.root()) << "the tip is not part of the root";
}

TEST(Activity, StatementNeedsARowNotJoinedLateAndNotYetAnswered) {
  const std::string voter = hex_id('a');
  struct Case {
    const char* name;
    Row row;
    bool has_row;
    const char* expected;
  };
  // The boundary is inclusive: with the window starting at 10, joining at 10 gives a right to
  // answer and joining at 11 does not.
  const Case rows[] = {
      {"no row", {}, false, "inactive"},
      {"joined after the start", {.joined = 11}, true, "activity"},
      {"already responded", {.joined = 3, .responded = true}, true, "activity"},
      {"joined at the start", {.joined = 10}, true, "ok"},
  };
  for (const Case& row : rows) {
    const Activity activity = row.has_row ? tracker(10, 0, {{voter, row.row}}) : tracker(10, 0, {});
    const Result<std::string> statement = activity.statement(chain, voter);
    ASSERT_EQ(outcome(statement), row.expected) << row.name;
    if (statement.ok()) {
      EXPECT_EQ(*statement,
                signing_message("activity-v1", "[\"" + chain + "\",10,\"" + tip + "\",\"" + voter + "\",10]"))
          << row.name;
    }
  }
}

TEST(Activity, AdvanceRefusesBadResponses) {
  const Signed& f = signed_fixture();
  const std::string stranger = hex_id('e');
  std::string altered = f.response(2);
  // Picks whichever of two letters is not there already, so the signature is certain to differ
  // while its length and alphabet stay valid.
  altered[100] = altered[100] == 'A' ? 'B' : 'A';
  // The expected message is taken from check_signature itself, so the row asks that advance passes
  // that error on, whatever its wording.
  const std::string bad_signature = outcome(
      crypto::check_signature(f.state.validators.find(f.second)->key, altered, *f.activity.statement(chain, f.second)));
  ASSERT_NE(bad_signature, "ok");
  struct Case {
    const char* name;
    json::Value responses;
    std::string expected;
  };
  // The signature "x" in two rows is itself invalid, yet the expected words are "inactive" and
  // "activity": the voter's right to answer is checked before the signature.
  const Case rows[] = {
      {"an array", json::Array{}, "object"},
      {"a number for a signature", json::Object{{f.second, 5}}, "text"},
      {"a voter that is no validator", json::Object{{stranger, "x"}}, "inactive"},
      {"a voter that joined in this window", json::Object{{f.first, "x"}}, "activity"},
      {"an altered signature", json::Object{{f.second, altered}}, bad_signature},
  };
  for (const Case& row : rows) {
    EXPECT_EQ(outcome(f.activity.advance(f.state, f.state, row.responses)), row.expected) << row.name;
  }
}

TEST(Activity, AcceptedResponseResetsMissedAndCannotBeGivenTwice) {
  const Signed& f = signed_fixture();
  Activity before = f.activity;
  before.rows.set(f.second, Row{.joined = 10, .missed = 2, .answered = 0, .responded = false});
  // A copy with the altered rows, so that response() signs the statement of the very activity that
  // is advanced below.
  Signed again = f;
  again.activity = before;
  const std::string response = again.response(2);
  const json::Value responses = json::Object{{f.second, response}};

  // The window stays open: 4000 seconds have passed, but height 30 is below 20 + 12 = 32. Closing
  // would score the row and clear responded, which is checked next.
  Result<Activity> after = before.advance(f.state, f.state, responses);
  ASSERT_TRUE(after.ok()) << outcome(after);
  EXPECT_EQ(*after->rows.find(f.second), (Row{.joined = 10, .missed = 0, .answered = 0, .responded = true}));
  EXPECT_EQ(*after->rows.find(f.first), *before.rows.find(f.first));
  // advance returns a new Activity and leaves the one it is called on untouched.
  EXPECT_EQ(*before.rows.find(f.second), (Row{.joined = 10, .missed = 2}));
  EXPECT_EQ(outcome(after->advance(f.state, f.state, json::Object{})), "ok");
  EXPECT_EQ(outcome(after->verify(f.state, f.second, response)), "activity");
}

TEST(Activity, WindowClosesAfterTwelveBlocksAndAnHour) {
  const std::string a = hex_id('a');
  struct Case {
    std::uint64_t height, time;
    bool closes;
  };
  // Both conditions must hold for a window that began at height 10 and time 0. Height 21 is one
  // block short, and second 3599 is one second short. The last row is far past both limits, yet it
  // closes one window and counts one miss, and the new window starts at the current height 40.
  const Case rows[] = {{21, 5000, false}, {22, 3599, false}, {22, 3600, true}, {40, 90000, true}};
  for (const Case& row : rows) {
    const State state = state_with({{'a', 1}});
    State next = state;
    next.height = row.height;
    next.time = row.time;
    const Result<Activity> after = tracker(10, 0, {{a, Row{.joined = 3}}}).advance(state, next, json::Object{});
    ASSERT_TRUE(after.ok()) << outcome(after);
    EXPECT_EQ(after->start, row.closes ? row.height : 10u) << row.height << " at " << row.time;
    EXPECT_EQ(after->started_at, row.closes ? row.time : 0u) << row.height << " at " << row.time;
    EXPECT_EQ(after->rows.find(a)->missed, row.closes ? 1u : 0u) << row.height << " at " << row.time;
  }
}

TEST(Activity, ClosingScoresRowsThatJoinedByTheStart) {
  struct Case {
    const char* name;
    Row before, after;
  };
  // The values are joined, missed, answered and responded. An answer raises answered up to 2; a
  // miss raises missed up to 3 and sets answered back to 0. Closing clears responded for the next
  // window. The last row joined at 11, after the start at 10, so it is not scored and keeps its
  // count.
  const Case rows[] = {
      {"answered once more", {3, 0, 1, true}, {3, 0, 2, false}},
      {"ready stays ready", {3, 0, 2, true}, {3, 0, 2, false}},
      {"missed once more", {3, 2, 0, false}, {3, 3, 0, false}},
      {"missed stops at the limit", {3, 3, 0, false}, {3, 3, 0, false}},
      {"a miss ends readiness", {3, 0, 2, false}, {3, 1, 0, false}},
      {"joined after the start", {11, 1, 0, false}, {11, 1, 0, false}},
  };
  const std::string a = hex_id('a');
  const State state = state_with({{'a', 1}});
  State next = state;
  // The earliest height and time at which a window begun at height 10 and time 0 closes.
  next.height = 22;
  next.time = 3600;
  for (const Case& row : rows) {
    const Result<Activity> after = tracker(10, 0, {{a, row.before}}).advance(state, next, json::Object{});
    ASSERT_TRUE(after.ok()) << row.name;
    EXPECT_EQ(*after->rows.find(a), row.after) << row.name;
  }
}

TEST(Activity, RowsFollowTheValidatorSetOfTheNextState) {
  const std::string stays = hex_id('a');
  const std::string leaves = hex_id('b');
  const std::string returns = hex_id('c');
  const State state = state_with({{'a', 1}, {'b', 1}});
  State next = state_with({{'a', 1}, {'c', 1}});
  // Below 10 + 12 = 22, so the window stays open and the changes seen below come from the
  // validator set alone.
  next.height = 14;
  next.time = 100;
  // The row for the returning validator is a leftover: it is in the rows but not in the current
  // state. It must come back with joined 14 and no misses, not with its old 3.
  const Activity before = tracker(
      10, 0,
      {{stays, Row{.joined = 2, .answered = 2}}, {leaves, Row{.joined = 2}}, {returns, Row{.joined = 1, .missed = 3}}});
  const Result<Activity> after = before.advance(state, next, json::Object{});
  ASSERT_TRUE(after.ok()) << outcome(after);
  EXPECT_EQ(rows_of(*after), (std::vector<std::pair<std::string, Row>>{{stays, Row{.joined = 2, .answered = 2}},
                                                                       {returns, Row{.joined = 14}}}));
}

TEST(Activity, JoiningAndRemovalNeedReadyStakeAboveTwoThirds) {
  const std::string a = hex_id('a');
  const std::string b = hex_id('b');
  const std::string c = hex_id('c');
  // Two answered windows and no miss make a row count towards the ready weight.
  const Row ready{.joined = 1, .answered = 2};
  const Activity activity = tracker(5, 0, {{a, ready}, {b, ready}, {c, Row{.joined = 1, .missed = 3}}});
  const State state = state_with({{'a', 40}, {'b', 30}, {'c', 30}});

  // a and b are ready with 40 + 30; c has missed three windows and adds nothing.
  EXPECT_EQ(activity.ready_weight(state), 70u);
  // Three times the ready stake must exceed twice the total including the newcomer: 3 * 70 = 210
  // against 2 * (100 + 4) = 208. The comparison is strict, so a stake of 5 makes both sides 210
  // and fails.
  EXPECT_TRUE(activity.can_join(state, 4)) << "210 > 208";
  EXPECT_FALSE(activity.can_join(state, 5)) << "210 > 210 fails";
  EXPECT_TRUE(activity.can_join(state_with({{'a', 40}, {'b', 30}, {'c', 30}}, Generation::v6), 1000000))
      << "the registry admits by its own rules";
  EXPECT_TRUE(activity.can_remove(state, c)) << "210 > 140";

  struct Case {
    const char* name;
    Activity activity;
    State state;
    std::string validator;
  };
  // Each row breaks one condition. If c holds the whole stake, none remains and 0 > 0 fails. In
  // the last row just a is ready, so 3 * 40 = 120 does not exceed 2 * 70 = 140, the stake left
  // without c.
  const Case refused[] = {
      {"missed twice", tracker(5, 0, {{a, ready}, {b, ready}, {c, Row{.joined = 1, .missed = 2}}}), state, c},
      {"not tracked", tracker(5, 0, {{a, ready}, {b, ready}}), state, c},
      {"not a validator", activity, state_with({{'a', 40}, {'b', 30}}), c},
      {"holds the whole stake", tracker(5, 0, {{c, Row{.joined = 1, .missed = 3}}}), state_with({{'c', 30}}), c},
      {"ready stake too small", tracker(5, 0, {{a, ready}, {b, Row{.joined = 1}}, {c, Row{.joined = 1, .missed = 3}}}),
       state, c},
  };
  for (const Case& row : refused) EXPECT_FALSE(row.activity.can_remove(row.state, row.validator)) << row.name;
}

TEST(Activity, DescribeReportsTheWindowRules) {
  const std::string a = hex_id('a');
  const Activity activity = tracker(7, 77, {{a, Row{.joined = 1, .answered = 2}}});
  // can_join is worked out for a newcomer with the smallest stake. One ready validator of that
  // same stake gives 3 against 2 * 2 = 4, so it is false here.
  const json::Value expected =
      json::Object{{"start", 7}, {"started_at", 77},          {"blocks", 12},     {"seconds", 3600},
                   {"limit", 3}, {"ready_weight", min_stake}, {"can_join", false}};
  EXPECT_EQ(activity.describe(state_with({{'a', min_stake}})), expected);
  const json::Value large = activity.describe(state_with({{'a', 10 * min_stake}}));
  EXPECT_EQ(*large.find("can_join"), json::Value(true)) << "30 > 22 for the smallest stake";
}

}  // namespace
}  // namespace veloran::protocol::activity
