/*
 * Checks the blocks and next states that State::propose makes, from generation v1 to v10, and the
 * reasons it gives for refusing. The states are prepared by setting fields directly, with
 * stocked() for contents and closing_window() for activity tracking. For the hashes,
 * registry_entry(), exiting_object() and state_list() lay the fields out again from the resulting
 * state, and the digests of these lists are compared with the roots in the block. Any new ledger
 * field that enters a root has to be added to these builders too, at the same position.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "block_fixture.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using namespace ledger_fixture;
using namespace block_fixture;
using json::Array;
using json::Object;
using json::Value;
using veloran::testing::hex_id;
using veloran::testing::outcome;

// The length of a registry period in seconds, counted from genesis. Period 2 thus runs from
// genesis_time + 768 to genesis_time + 1151.
constexpr std::uint64_t period = 384;

// Gives "ok" or the reason of the error and drops the proposal. The default report is the empty
// object, meaning that no validator answered.
std::string propose_outcome(const State& state, const Value& action, std::uint64_t time,
                            const Value& report = Object{}) {
  return outcome(state.propose(action, time, report));
}

// A state of every kind of content the generation allows, consistent with its supply.
State stocked(Generation generation) {
  // Fills the sections of the state with values other than their defaults, so that a section left
  // out or put in the wrong place changes the digest.
  State state = network(generation);
  fund(state, 20, 5000);
  // The 700 coins leave the reserve and come back as an exiting amount, so the total supply is
  // unchanged.
  state.reserve -= 700;
  state.exiting.set(address(21), Exiting{.amount = 700, .until = 99});
  if (state.leak_enabled()) state.scores.set(address(founder_validator(1)), 9);
  if (state.registry_enabled()) {
    // The candidate's stake is taken out of the reserve for the same reason. Its deposit is 0, so
    // min_stake is all that moves.
    state.reserve -= min_stake;
    state.candidates.insert(address(22), admission::Candidate{.key = key_text(22),
                                                              .owner = address(23),
                                                              .stake = min_stake,
                                                              .deposit = 0,
                                                              .eligible = 1,
                                                              .activation = 0});
    state.admission_credit = 3;
  }
  if (state.readiness_enabled()) state.challenge = Challenge{.period = 1, .height = 0, .time = genesis_time};
  if (state.staking_enabled()) state.redeemed.insert(hex_id('e'));
  return state;
}

// The state list and roots as the block format lays them out, built here from the
// state's fields.
Value registry_entry(const State& s) {
  // Objects that differ only in the order of their keys are the same value, so the ledger's own
  // order of candidates is written out as an array beside the object.
  Object candidates;
  Array order;
  for (const auto& [address, c] : s.candidates) {
    candidates.set(address, Array{c.key, c.owner, c.stake, c.deposit, c.eligible, c.activation});
    order.push_back(address);
  }
  Array entry{candidates, order, s.admission_credit, s.registry_period};
  // From the readiness generations on the entry has a fifth item. It is there whether or not a
  // challenge is open, so the length depends on the generation alone.
  if (s.readiness_enabled()) {
    entry.push_back(s.challenge ? Value(Array{s.challenge->period, s.challenge->height, s.challenge->time})
                                : Value(""));
  }
  return entry;
}

// Shared by the state list and the v10 admission root, which both hold the exiting amounts in this
// form.
Value exiting_object(const State& s) {
  Object exiting;
  for (const auto& [owner, e] : s.exiting) exiting.set(owner, Array{e.amount, e.until});
  return exiting;
}

// The list is hashed as an array, so the order of the appends below is part of the format. Without
// an activity root nothing is put in its place, and the later items move up by one.
Array state_list(const State& s, const std::optional<std::string>& activity_root) {
  Object accounts;
  for (const auto& [address, a] : s.accounts) accounts.set(address, Array{a.balance, a.nonce, a.granted});
  Object validators;
  Array order;
  for (const auto& [address, v] : s.validators) {
    validators.set(address, Array{v.key, v.owner, v.stake});
    order.push_back(address);
  }
  Array list{s.epoch, s.reserve, accounts, validators, exiting_object(s)};
  // v1 commits neither to the generation's name nor to the order of the validators; both come in
  // with v2.
  if (s.protocol != Generation::v1) {
    list.push_back(rules(s.protocol).name);
    list.push_back(order);
  }
  if (activity_root) list.push_back(*activity_root);
  if (s.leak_enabled()) {
    Object scores;
    for (const auto& [address, score] : s.scores) scores.set(address, score);
    list.push_back(Array{s.burned, s.last_leak_height, s.last_leak_time, scores});
  }
  if (s.registry_enabled()) list.push_back(registry_entry(s));
  if (s.staking_enabled()) list.push_back(Array(s.redeemed.begin(), s.redeemed.end()));
  return list;
}

// The lists are built from the state after the block, because that is what the block commits to.
// For each generation the test rebuilds the activity root first, since the state list contains it.
TEST(Propose, StateListAndRootsOfEveryGeneration) {
  const Generation generations[] = {Generation::v1, Generation::v2, Generation::v3, Generation::v4, Generation::v5,
                                    Generation::v6, Generation::v7, Generation::v8, Generation::v9, Generation::v10};
  for (const Generation generation : generations) {
    const std::string name(rules(generation).name);
    const State state = stocked(generation);
    const std::uint64_t time = genesis_time + 10;
    const Proposal proposal = proposed(state, Object{}, time);
    const State& next = proposal.state;
    const Value& block = proposal.block;

    // The first block of the activity generations starts the tracker: one fresh row per
    // validator, the window opening at this block.
    std::optional<std::string> activity_root;
    if (generation != Generation::v1 && generation != Generation::v2) {
      Object rows;
      // A row holds joined, missed, answered and responded: each validator joined at height 1 and
      // has no history yet.
      for (const auto& [address, v] : next.validators) rows.set(address, Array{1, 0, 0, false});
      // The root covers the window's first height, its starting time and the rows. The tracker's
      // tip is not in it and could not be, as the tip is the identifier of the block that carries
      // this root.
      activity_root = digest("activity-state-v1", Array{1, time, rows});
      EXPECT_EQ(*block.find("activityRoot"), Value(*activity_root)) << name;
      EXPECT_EQ(*block.find("activity"), Value(Object{})) << name;
    } else {
      EXPECT_EQ(block.find("activityRoot"), nullptr) << name;
    }
    const Array list = state_list(next, activity_root);
    // Pins the length of the rebuilt list apart from its hash. With all the features on it is 7 +
    // 1 + 1 + 1 + 1 = 11 items.
    EXPECT_EQ(list.size(), (generation == Generation::v1 ? 5u : 7u) + (activity_root ? 1 : 0) +
                               (next.leak_enabled() ? 1 : 0) + (next.registry_enabled() ? 1 : 0) +
                               (next.staking_enabled() ? 1 : 0))
        << name;
    EXPECT_EQ(*block.find("state"), Value(digest("state", list))) << name;

    if (next.registry_enabled()) {
      Value expected_root;
      // v10 hashes the registry entry together with the validators' owners, the exiting amounts
      // and the redeemed identifiers. The earlier registry generations hash the entry alone, v6
      // under its own domain and the others under the one of v7.
      if (generation == Generation::v10) {
        Array owners;
        for (const auto& [address, v] : next.validators) owners.push_back(v.owner);
        expected_root = digest("admission-v10", Array{registry_entry(next), owners, exiting_object(next),
                                                      Array(next.redeemed.begin(), next.redeemed.end())});
      } else {
        expected_root = digest(generation == Generation::v6 ? "admission-v6" : "admission-v7", registry_entry(next));
      }
      EXPECT_EQ(*block.find("admissionRoot"), expected_root) << name;
    } else {
      EXPECT_EQ(block.find("admissionRoot"), nullptr) << name;
    }

    // The frame of every block, and its identifier as the new tip.
    EXPECT_EQ(*block.find("chain"), Value(state.chain)) << name;
    // The parent is the tip of the state before the block, and the digest of the finished block
    // becomes the next tip, which chains the blocks.
    EXPECT_EQ(*block.find("parent"), Value(state.tip)) << name;
    EXPECT_EQ(*block.find("height"), Value(1)) << name;
    EXPECT_EQ(*block.find("epoch"), Value(state.epoch)) << name;
    EXPECT_EQ(*block.find("action"), Value(Object{})) << name;
    EXPECT_EQ(next.tip, digest("block", block)) << name;
  }
}

TEST(Propose, DispatchFormsAndTimes) {
  const State v7 = network(Generation::v7);
  const State v2 = network(Generation::v2);
  const std::uint64_t t = v7.time + 2 * period;
  // The state is held by reference, so the two networks must outlive the table.
  struct Row {
    const char* name;
    const State& state;
    Value action;
    std::uint64_t time;
    Value report;
    const char* expected;
  };
  // An action is dispatched on one key and then has to consist of that key alone, which is why the
  // pairs fail as "fields". A report is checked for being an object even where no answers are
  // possible, in v2 or on the tracker's first block; there a non-empty one is refused as "fields".
  const std::vector<Row> rows = {
      {"array action", v7, Array{}, t, Object{}, "object"},
      {"leak chosen before registry", v7, Object{{"leak", Object{}}, {"registry", 1}}, t, Object{}, "fields"},
      {"registry chosen before challenge", v7, Object{{"registry", 1}, {"challenge", 1}}, t, Object{}, "fields"},
      {"a second before the state's time", v7, Object{}, v7.time - 1, Object{}, "time"},
      {"past 2^48", v7, Object{}, max_time + 1, Object{}, "time"},
      {"at the state's own time", v7, Object{}, v7.time, Object{}, "ok"},
      {"challenge with a second key", v7, Object{{"challenge", 2}, {"x", 1}}, t, Object{}, "fields"},
      {"challenge of period 0", v7, Object{{"challenge", 0}}, t, Object{}, "integer"},
      {"challenge with no candidate", v7, Object{{"challenge", 2}}, t, Object{}, "challenge"},
      {"unknown operation", v7, Object{{"x", 1}}, t, Object{}, "text"},
      {"report on the tracker's first block", v7, Object{}, t, Object{{"a", "b"}}, "fields"},
      {"report not an object, first block", v7, Object{}, t, Array{}, "object"},
      {"report in v2", v2, Object{}, t, Object{{"a", "b"}}, "fields"},
      {"report not an object in v2", v2, Object{}, t, "x", "object"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(propose_outcome(row.state, row.action, row.time, row.report), row.expected) << row.name;
  }
}

TEST(Propose, ChallengeOpensOnceForTheNextPeriod) {
  State state = stocked(Generation::v7);
  // stocked() leaves a challenge open, which would block a new one. Its candidate is kept, because
  // without a candidate no challenge may open.
  state.challenge.reset();
  state.time = genesis_time + 2 * period + 5;  // period 2, the registry of period 1 done
  state.registry_period = 1;
  const std::uint64_t t = state.time + 1;
  EXPECT_EQ(propose_outcome(state, Object{{"challenge", 1}}, t), "challenge");  // the past period
  EXPECT_EQ(propose_outcome(state, Object{{"challenge", 3}}, t), "challenge");  // not the block's period

  // The block lies 774 seconds after genesis, and 774 / 384 rounds down to 2, so 2 is the one
  // period that is accepted.
  const Proposal opened = proposed(state, Object{{"challenge", 2}}, t);
  EXPECT_EQ(opened.state.challenge, (Challenge{.period = 2, .height = 1, .time = t}));
  // The opening block's own identifier is kept as the challenge's tip, so it can be set only once
  // the block is complete.
  EXPECT_EQ(opened.state.challenge_tip, opened.state.tip);
  EXPECT_EQ(propose_outcome(opened.state, Object{{"challenge", 2}}, t + 1), "challenge");  // already open
}

// The block that performs the upgrade to v3 already carries "activity" and starts the tracker at
// its own height, whereas "baseTime" waits for the block after the upgrade to v4.
TEST(Propose, ActivityComesWithTheUpgradeToV3AndBaseTimeAfterV4) {
  const State v2 = network(Generation::v2);
  const Proposal plain = proposed(v2, Object{}, v2.time);
  EXPECT_EQ(plain.block.find("activity"), nullptr);
  EXPECT_FALSE(plain.state.activity);

  const Proposal upgraded = proposed(v2, Object{{"upgrade", "ZT-mesh-v3"}}, v2.time);
  EXPECT_EQ(*upgraded.block.find("activity"), Value(Object{}));
  ASSERT_TRUE(upgraded.state.activity);
  EXPECT_EQ(*upgraded.block.find("activityRoot"), Value(upgraded.state.activity->root()));
  EXPECT_EQ(upgraded.state.activity->tip, upgraded.state.tip);
  EXPECT_EQ(upgraded.state.activity->start, 1u);

  // "baseTime" follows the generation before the block: from v4 on.
  const struct {
    Generation generation;
    Value action;
    bool base_time;
  } rows[] = {{Generation::v3, Object{{"upgrade", "ZT-mesh-v4"}}, false},
              {Generation::v4, Object{}, true},
              {Generation::v4, Object{{"upgrade", "ZT-mesh-v5"}}, true},
              {Generation::v6, Object{}, true},
              {Generation::v10, Object{}, true}};
  for (const auto& row : rows) {
    State state = network(row.generation);
    // Moves the state's time on, and the block comes one second later still. "baseTime" must be
    // the state's time before the block, so a mix-up with the block's own time would show.
    state.time += 50;
    const Proposal proposal = proposed(state, row.action, state.time + 1);
    const Value* base = proposal.block.find("baseTime");
    ASSERT_EQ(base != nullptr, row.base_time) << rules(row.generation).name;
    // Rows that expect no "baseTime" have a null pointer here and must not read through it.
    if (base != nullptr) {
      EXPECT_EQ(*base, Value(state.time));
    }
  }
}

TEST(Propose, LegacyExitingOnlyInTheBlockThatEntersV10) {
  State v9 = network(Generation::v9);
  // The coins are moved by hand as in stocked(), so that the upgrade finds one exiting amount to
  // list as amount and end time.
  v9.reserve -= 700;
  v9.exiting.set(address(21), Exiting{.amount = 700, .until = 99});
  const Proposal upgraded = proposed(v9, Object{{"upgrade", "ZT-mesh-v10"}}, v9.time);
  EXPECT_EQ(*upgraded.block.find("legacyExiting"), Value(Object{{address(21), Array{700, 99}}}));
  const Proposal after = proposed(upgraded.state, Object{}, v9.time);
  EXPECT_EQ(after.block.find("legacyExiting"), nullptr);
}

// A tracker whose window closes with the next block, every founder ready but the
// last, which missed three windows and may be removed.
State closing_window(Generation generation) {
  // The next block has height 21, which is 12 blocks after the window's start at 9. The test that
  // wants an open window moves the start to 15, which leaves a distance of 6.
  State state = network(generation);
  state.height = 20;
  state.time = genesis_time + 10000;
  activity::Activity tracker{.tip = state.tip, .start = 9, .started_at = genesis_time, .rows = {}};
  for (const auto& [address, v] : state.validators) {
    tracker.rows.set(address, activity::Row{.joined = 0, .missed = 0, .answered = 2, .responded = false});
  }
  const std::string& last = address(founder_validator(founder_count - 1));
  // Replaces the row that the loop has just given the last founder. Its score is set as well, so
  // that a removal has something to clear there.
  tracker.rows.set(last, activity::Row{.joined = 0, .missed = 3, .answered = 0, .responded = false});
  state.scores.set(last, 12);
  state.activity = std::move(tracker);
  return state;
}

// The removal is the same in all cases; only the report and the window's start vary. The ready set
// is judged with the answers in the block itself, so validators that were ready before do not
// count when the closing window has none from them.
TEST(Propose, ChangesOfTheSetWhereAWindowClosesNeedReadyStake) {
  const State state = closing_window(Generation::v5);
  const std::string& last = address(founder_validator(founder_count - 1));
  const Value removal = Object{{"inactive", last}};
  const std::uint64_t t = state.time + 1;
  // All validators but the last, which is the one to be removed and so gives no answer.
  std::vector<std::size_t> ready = validator_keys();
  ready.pop_back();
  const Value answers = responses(state, ready);

  EXPECT_EQ(propose_outcome(state, removal, t, Object{{last, "x"}}), "activity");
  EXPECT_EQ(propose_outcome(state, removal, t, "x"), "object");
  // Nobody answered the window that closes: no ready stake is left.
  EXPECT_EQ(propose_outcome(state, removal, t), "reserve quorum");
  // The ready validators answered: they stay ready, and the removal passes.
  const Proposal removed = proposed(state, removal, t, answers);
  EXPECT_FALSE(removed.state.validators.contains(last));
  EXPECT_FALSE(removed.state.scores.contains(last));
  // The block that closes the window opens the next one at its own height, 21.
  EXPECT_EQ(removed.state.activity->start, 21u);
  EXPECT_EQ(removed.state.activity->tip, removed.state.tip);

  // A window that does not close yet needs no answers.
  State open = state;
  open.activity->start = 15;
  EXPECT_EQ(propose_outcome(open, removal, t), "ok");
}

TEST(Propose, AJoinWhereAWindowClosesNeedsReadyStakeOutsideTheRegistry) {
  const std::size_t owner = 30;
  const std::size_t validator = 31;
  for (const Generation generation : {Generation::v5, Generation::v6}) {
    State state = closing_window(generation);
    // The owner gets twice the stake it joins with, so the join cannot fail for lack of coins.
    fund(state, owner, 2 * min_stake);
    json::Object data = action_data(state.chain, "join", owner, 1);
    data.set("validator", key_text(validator));
    data.set("amount", min_stake);
    // Both keys sign the same data under different domains: the owner agrees to the join, and the
    // validator shows that it holds the key being registered.
    const Value join = sealed(data, {{"signature", owner, "owner"}, {"proof", validator, "possession"}});
    // In the registry generations a join only deposits; the registry admits.
    EXPECT_EQ(propose_outcome(state, join, state.time + 1), generation == Generation::v5 ? "reserve quorum" : "ok");
  }
}

}  // namespace
}  // namespace veloran::protocol
