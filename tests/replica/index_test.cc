// The block index: signers of the latest record, votes per validator, and whether the
// next block follows at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/clock.h"
#include "replica/index.h"
#include "support/ledger.h"
#include "support/outcome.h"

namespace veloran::replica {
namespace {

using json::Object;
using json::Value;
using protocol::Generation;
using testing::hex_id;
using testing::outcome;

// Builds just the fields these tests need; the signatures are placeholder text. A null epoch
// leaves the field out of the block, which is how the rows express an absent one.
Value record_of(Value action, Value epoch, Value commit = Object{{hex_id('b'), "s"}, {hex_id('a'), "s"}}) {
  Object block{{"action", std::move(action)}};
  if (!epoch.is_null()) block.set("epoch", std::move(epoch));
  return Object{{"block", std::move(block)}, {"round", 0}, {"prepare", Object{}}, {"commit", std::move(commit)}};
}

TEST(IndexTrack, FollowUp) {
  struct Row {
    std::string name;
    Generation generation;
    Value action;
    Value block_epoch;  // null: absent
    bool follow_up;
  };
  const Value join = Object{{"data", Object{{"kind", "join"}}}, {"signature", "s"}};
  const Value exit = Object{{"data", Object{{"kind", "exit"}}}, {"signature", "s"}};
  const Value registry = Object{{"registry", 7}};
  // The state after the block is in epoch 4 in every row. A registry block stamped 3 therefore
  // changed the set and is followed at once, while one stamped 4 did not. The last two rows show
  // that an epoch of 3 alone is not enough without a registry action.
  const std::vector<Row> rows = {
      {"upgrade", Generation::v5, Object{{"upgrade", "ZT-mesh-v6"}}, nullptr, true},
      {"join before the registry", Generation::v5, join, nullptr, true},
      {"join with the registry", Generation::v6, join, nullptr, false},
      {"exit", Generation::v5, exit, nullptr, false},
      {"registry that changed the set", Generation::v6, registry, 3, true},
      {"registry that left the set", Generation::v6, registry, 4, false},
      {"registry without an epoch", Generation::v6, registry, nullptr, false},
      {"registry with a text epoch", Generation::v6, registry, "3", false},
      {"empty block", Generation::v6, Object{}, 3, false},
      {"no action", Generation::v6, nullptr, 3, false},
  };
  for (const Row& row : rows) {
    protocol::State state = testing::staked_state(row.generation, {{'a', 1}});
    state.height = 9;
    state.epoch = 4;
    Index index(Clock::system());
    // Starts from the opposite of the expected answer, so a track() that left the flag alone would
    // fail every row.
    index.follow_up = !row.follow_up;
    ASSERT_EQ(outcome(index.track(state, record_of(row.action, row.block_epoch))), "ok") << row.name;
    EXPECT_EQ(index.follow_up, row.follow_up) << row.name;
  }
}

TEST(IndexTrack, SignersAndTheirLastHeights) {
  protocol::State state = testing::staked_state(Generation::v6, {{'a', 1}, {'b', 1}, {'c', 1}});
  Index index(Clock::system());
  state.height = 1;
  // The default commit is signed by a and b, which gives b its only vote, at height 1.
  ASSERT_EQ(outcome(index.track(state, record_of(Object{}, 0))), "ok");
  state.height = 2;
  ASSERT_EQ(outcome(index.track(state, record_of(Object{}, 0, Object{{hex_id('c'), "s"}, {hex_id('a'), "s"}}))),
            "ok");
  // The second commit lists c before a, yet the signers are expected in ascending order. Validator
  // b drops out of them but keeps height 1 as its last vote.
  EXPECT_EQ(index.last_signers, (std::vector<std::string>{hex_id('a'), hex_id('c')}));
  EXPECT_EQ(index.last_votes.at(hex_id('a')), 2u);
  EXPECT_EQ(index.last_votes.at(hex_id('b')), 1u);
  EXPECT_EQ(index.last_votes.at(hex_id('c')), 2u);

  // A record without a commit object changes none of it.
  state.height = 3;
  // An empty action would normally clear this flag, as the table above shows, so finding it still
  // true proves that the failed call did not touch it.
  index.follow_up = true;
  EXPECT_EQ(outcome(index.track(state, record_of(Object{}, 0, "none"))), "commit");
  EXPECT_EQ(index.last_signers, (std::vector<std::string>{hex_id('a'), hex_id('c')}));
  EXPECT_EQ(index.last_votes.at(hex_id('a')), 2u);
  EXPECT_TRUE(index.follow_up);
}

}  // namespace
}  // namespace veloran::replica
