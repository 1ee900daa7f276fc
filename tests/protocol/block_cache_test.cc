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

Value block_of(std::uint64_t height) {
  return Object{{"action", Object{{"batch", Array{"a", "b"}}}}, {"height", height}};
}

TEST(BlockCache, FindsAnEqualBlockOnlyAndForgetsTheOldest) {
  BlockCache cache;
  EXPECT_EQ(cache.find(block_of(1)), std::nullopt);
  cache.insert(block_of(1), "one");
  EXPECT_EQ(cache.find(block_of(1)), "one");
  EXPECT_EQ(cache.find(block_of(2)), std::nullopt);
  EXPECT_EQ(cache.find(Object{{"action", Object{{"batch", Array{"a", "c"}}}}, {"height", 1}}), std::nullopt);
  // The same value read from a text with its keys in another order.
  Result<Value> reread = Unique::read(R"({"height":1,"action":{"batch":["a","b"]}})");
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(cache.find(*reread), "one");

  for (std::uint64_t height = 2; height <= BlockCache::capacity; ++height) cache.insert(block_of(height), "later");
  EXPECT_EQ(cache.find(block_of(1)), "one");
  cache.insert(block_of(BlockCache::capacity + 1), "last");
  EXPECT_EQ(cache.find(block_of(1)), std::nullopt);
  EXPECT_EQ(cache.find(block_of(2)), "later");
  EXPECT_EQ(cache.find(block_of(BlockCache::capacity + 1)), "last");
}

TEST(BlockCache, SharedByClonesAndFreshForTheNextHeight) {
  const State state;
  const State clone = state;
  EXPECT_TRUE(clone.block_cache.shares(state.block_cache));
  Result<State> next = state.next_state(1);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->block_cache.shares(state.block_cache));
  EXPECT_TRUE(next->payment_cache.shares(state.payment_cache));
}

}  // namespace
}  // namespace veloran::protocol
