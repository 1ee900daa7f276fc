/*
 * Exercises the block cache on its own and through the states that hold it. Small blocks and bare
 * states are inserted, then looked up in three ways: find gives the identifier of an equal block,
 * after gives the resulting state when the parent matches too, and take_text hands out the stored
 * text once. The last test checks which caches a cloned state shares and which one a following
 * state starts afresh.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/json/reader.h"
#include "lib/json/value.h"
#include "protocol/block_cache.h"
#include "protocol/state.h"

namespace veloran::protocol {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Blocks from here differ in height alone, so two calls with one height give equal values built
// separately.
Value block_of(std::uint64_t height) {
  return Object{{"action", Object{{"batch", Array{"a", "b"}}}}, {"height", height}};
}

State state_at(std::uint64_t height) {
  State state;
  state.height = height;
  return state;
}

TEST(BlockCache, FindsAnEqualBlockOnlyAndForgetsTheOldest) {
  const State parent = state_at(0);
  BlockCache cache;
  EXPECT_EQ(cache.find(block_of(1)), std::nullopt);
  cache.insert(parent, block_of(1), "one", state_at(1));
  EXPECT_EQ(cache.find(block_of(1)), "one");
  EXPECT_EQ(cache.find(block_of(2)), std::nullopt);
  // Same height as the stored block, but one batch entry differs, so a match on height alone would
  // fail here.
  EXPECT_EQ(cache.find(Object{{"action", Object{{"batch", Array{"a", "c"}}}}, {"height", 1}}), std::nullopt);
  // The same value read from a text with its keys in another order.
  Result<Value> reread = Unique::read(R"({"height":1,"action":{"batch":["a","b"]}})");
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(cache.find(*reread), "one");

  // Together with block 1 this fills the cache to exactly its capacity, so nothing has been
  // dropped yet.
  for (std::uint64_t height = 2; height <= BlockCache::capacity; ++height) {
    cache.insert(parent, block_of(height), "later", state_at(1));
  }
  EXPECT_EQ(cache.find(block_of(1)), "one");
  // One entry too many pushes out block 1, although it was looked up just before: age counts from
  // insertion, not from last use. Block 2 stays, so a single entry goes.
  cache.insert(parent, block_of(BlockCache::capacity + 1), "last", state_at(1));
  EXPECT_EQ(cache.find(block_of(1)), std::nullopt);
  EXPECT_EQ(cache.find(block_of(2)), "later");
  EXPECT_EQ(cache.find(block_of(BlockCache::capacity + 1)), "last");
}

TEST(BlockCache, TheStateAfterABlockOnlyForAnEqualParentAndWithCachesOfItsOwn) {
  const State parent = state_at(4);
  State next = state_at(5);
  next.tip = "after";
  parent.block_cache->insert(parent, block_of(5), "five", next);

  const State clone = parent;
  std::optional<State> found = clone.block_cache->after(clone, block_of(5));
  ASSERT_TRUE(found.has_value());
  // Equality holds although the two states have different block caches, so comparing states does
  // not depend on sharing one.
  EXPECT_EQ(*found, next);
  EXPECT_FALSE(found->block_cache.shares(next.block_cache));
  EXPECT_FALSE(found->block_cache.shares(parent.block_cache));
  EXPECT_TRUE(found->payment_cache.shares(next.payment_cache));

  EXPECT_EQ(clone.block_cache->after(clone, block_of(6)), std::nullopt) << "another block";
  State changed = parent;  // shares the cache, not the ledger
  changed.reserve += 1;
  EXPECT_EQ(changed.block_cache->after(changed, block_of(5)), std::nullopt) << "another parent";
  EXPECT_EQ(changed.block_cache->find(block_of(5)), "five") << "the identifier is the block's alone";
}

TEST(BlockCache, TheLatestTextGoesOnceToItsOwnBlock) {
  const State parent = state_at(0);
  const BlockText one{"one's text", "one's digest"};
  BlockCache cache;
  cache.insert(parent, block_of(1), "one", state_at(1), one);
  // Asking with a wrong identifier must not use the text up, as the next line still gets it.
  EXPECT_EQ(cache.take_text("two"), std::nullopt) << "another block";
  EXPECT_EQ(cache.take_text("one"), one);
  EXPECT_EQ(cache.take_text("one"), std::nullopt) << "handed out once";
  EXPECT_EQ(cache.find(block_of(1)), "one") << "the entry stays";

  // Inserting block 1 again makes its text available once more; the insertion of block 2, which
  // brings no text, then discards it.
  cache.insert(parent, block_of(1), "one", state_at(1), one);
  cache.insert(parent, block_of(2), "two", state_at(1));
  EXPECT_EQ(cache.take_text("one"), std::nullopt) << "dropped by a later insertion";
  EXPECT_EQ(cache.take_text("two"), std::nullopt) << "inserted without one";
}

TEST(BlockCache, SharedByClonesAndFreshForTheNextHeight) {
  const State state;
  const State clone = state;
  EXPECT_TRUE(clone.block_cache.shares(state.block_cache));
  Result<State> next = state.next_state(1);
  ASSERT_TRUE(next.ok());
  // Block caches are separate from one height to the next, while decoded payments stay reachable
  // through the shared payment cache.
  EXPECT_FALSE(next->block_cache.shares(state.block_cache));
  EXPECT_TRUE(next->payment_cache.shares(state.payment_cache));
}

}  // namespace
}  // namespace veloran::protocol
