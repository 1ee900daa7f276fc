/*
 * Tests a hash map that also keeps its entries in insertion order and lets them be reached by
 * position. The broad check runs random operations on the map and on a plain vector side by side,
 * once with the default hash and once with a hash that makes most keys collide. The smaller tests
 * then fix single rules with readable entries: order after removal, lookup by view, hashes passed
 * in by the caller, copies, equality, and the state after a move or clear().
 */
#include "lib/ordered_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veloran {
namespace {

using Entries = std::vector<std::pair<std::string, int>>;

// Copies the entries in iteration order, so one comparison of vectors covers keys, values and
// order together.
template <class Map>
Entries entries_of(const Map& map) {
  return Entries(map.begin(), map.end());
}

// Sends every key into one of four buckets, so probe runs are long and removals have
// to shift entries that collided.
struct CollidingHash {
  // Digits have consecutive codes, so "k0", "k4", "k8" and "k10" all hash to 0. The empty key is
  // handled apart because back() on an empty view is undefined.
  std::size_t operator()(std::string_view key) const { return key.empty() ? 0 : key.back() % 4; }
};

// Runs random operations against a plain vector kept in insertion order and compares
// every observable after each step.
template <class Map>
void check_against_model(std::uint32_t seed) {
  // The standard fixes the sequence mt19937 gives for a seed, so a failing seed and step can be
  // replayed.
  std::mt19937 random(seed);
  Map map;
  Entries model;
  auto in_model = [&](const std::string& key) {
    return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
  };
  for (int step = 0; step < 4000; ++step) {
    // With 48 keys over 4000 steps, operations keep meeting both present and absent keys. The
    // value is the step number, so an insert() that wrongly overwrote a present key would show up
    // as a changed value.
    const std::string key = "k" + std::to_string(random() % 48);
    const int value = step;
    // Looked up before the map changes: it gives the result expected from the map and then the
    // place to change in the model. It must not be used after the model has been modified, since
    // that can invalidate the iterator.
    const auto found = in_model(key);
    switch (random() % 5) {
      case 0:
        ASSERT_EQ(map.insert(key, value), found == model.end()) << "insert, step " << step;
        if (found == model.end()) model.emplace_back(key, value);
        break;
      case 1:
        ASSERT_EQ(map.insert_or_assign(key, value), found == model.end()) << "insert_or_assign, step " << step;
        if (found == model.end()) {
          model.emplace_back(key, value);
        } else {
          found->second = value;
        }
        break;
      case 2:
      case 3:
        ASSERT_EQ(map.erase(key), found != model.end()) << "erase, step " << step;
        if (found != model.end()) model.erase(found);
        break;
      default:
        // With an empty model there is no valid index, and the remainder by zero would be
        // undefined, so such a step changes nothing.
        if (!model.empty()) {
          const std::size_t index = random() % model.size();
          map.erase_at(index);
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
    ASSERT_EQ(map.size(), model.size()) << "step " << step;
    ASSERT_EQ(entries_of(map), model) << "step " << step;
    // Looks up every remaining key after each step, not just the one touched. A removal that
    // shifts collided entries wrongly could leave another key in the order but out of reach of
    // find().
    for (std::size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(map.at_index(i), model[i]) << "at_index " << i << ", step " << step;
      const int* value_found = map.find(model[i].first);
      ASSERT_NE(value_found, nullptr) << model[i].first << ", step " << step;
      ASSERT_EQ(*value_found, model[i].second) << model[i].first << ", step " << step;
    }
    // Present keys were covered by the loop above; this is the opposite case, a key that was
    // removed or was never there.
    if (in_model(key) == model.end()) {
      ASSERT_FALSE(map.contains(key)) << key << ", step " << step;
    }
  }
}

TEST(OrderedMap, MatchesAnInsertionOrderedModel) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    // A failed ASSERT leaves only the helper, so the next seed still runs; the trace tells which
    // seed a message belongs to.
    SCOPED_TRACE("seed " + std::to_string(seed));
    check_against_model<OrderedMap<std::string, int>>(seed);
  }
}

TEST(OrderedMap, MatchesTheModelWhenAllKeysCollide) {
  for (std::uint32_t seed : {4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    check_against_model<OrderedMap<std::string, int, CollidingHash>>(seed);
  }
}

// Removing v2 and then position 0 leaves v1, v3, v4, v5. The new v2 goes behind them, at index 4,
// which shows that positions count present entries and not the places of removed ones.
TEST(OrderedMap, RemovalKeepsTheOrderOfTheRest) {
  OrderedMap<std::string, int> map;
  for (int i = 0; i < 6; ++i) map.insert("v" + std::to_string(i), i);
  EXPECT_TRUE(map.erase("v2"));
  EXPECT_FALSE(map.erase("v2"));
  map.erase_at(0);
  EXPECT_TRUE(map.insert("v2", 20)) << "a removed key comes back at the end";
  EXPECT_FALSE(map.insert("v3", 30)) << "insert leaves a present key alone";
  EXPECT_FALSE(map.insert_or_assign("v4", 40)) << "a replaced value keeps its place";
  EXPECT_EQ(entries_of(map), (Entries{{"v1", 1}, {"v3", 3}, {"v4", 40}, {"v5", 5}, {"v2", 20}}));
  EXPECT_EQ(map.at_index(4), (std::pair<std::string, int>("v2", 20)));
}

TEST(OrderedMap, FindsStringKeysByViewAndNeverInserts) {
  OrderedMap<std::string, int> map;
  map.insert("alpha", 1);
  // The view covers "alpha" but the next byte in memory is 'b', not a terminator, so a lookup that
  // ignored the view's length would miss the key.
  const std::string_view view = std::string_view("alphabet").substr(0, 5);
  ASSERT_NE(map.find(view), nullptr);
  EXPECT_EQ(*map.find(view), 1);
  EXPECT_TRUE(map.contains("alpha"));
  EXPECT_EQ(map.find("beta"), nullptr);
  EXPECT_EQ(map.size(), 1u);
  *map.find("alpha") = 5;
  // Reads through the const overload what was written through the pointer from the other one.
  EXPECT_EQ(*std::as_const(map).find("alpha"), 5);
}

// A hash worked out beforehand finds and files keys as the plain calls do, also in long
// probe runs.
TEST(OrderedMap, HashWorkedOutBeforehandMatchesThePlainCalls) {
  OrderedMap<std::string, int, CollidingHash> map;
  for (int i = 0; i < 12; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(map.insert(key, i, map.hash(key)));
    EXPECT_FALSE(map.insert(key, -1, map.hash(key)));
  }
  // Removes k0, the first of the keys that hash to 0; k4, k8 and k10 must still be found by either
  // form of the call.
  map.erase_at(0);
  for (int i = 0; i < 12; ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(map.contains(key, map.hash(key)), map.contains(key)) << key;
    // Compares addresses, so both calls must reach the same stored entry and not merely equal
    // values. For the removed k0 both are null.
    EXPECT_EQ(map.find(key, map.hash(key)), std::as_const(map).find(key)) << key;
  }
  // Expecting 3 also proves that the refused insert of -1 wrote nothing. The conditional turns a
  // missing key into a failed comparison instead of a null dereference.
  EXPECT_EQ(map.find("k3", map.hash("k3")) == nullptr ? -1 : *map.find("k3", map.hash("k3")), 3);
  EXPECT_FALSE(map.contains("k0", map.hash("k0")));
}

TEST(OrderedMap, CopiesAreIndependentAndEqualityFollowsOrder) {
  OrderedMap<std::string, int> original;
  original.insert("a", 1);
  original.insert("b", 2);
  original.insert("c", 3);
  original.erase("b");  // the copy takes a gap along

  OrderedMap<std::string, int> copy = original;
  EXPECT_TRUE(copy == original);
  copy.insert("d", 4);
  *copy.find("a") = 10;
  EXPECT_EQ(entries_of(original), (Entries{{"a", 1}, {"c", 3}}));
  EXPECT_FALSE(copy == original);

  OrderedMap<std::string, int> reversed;
  reversed.insert("c", 3);
  reversed.insert("a", 1);
  EXPECT_FALSE(reversed == original) << "same entries in another order";
  // Moves c behind a by removing and adding it again, which gives the order a, c of the original.
  reversed.erase("c");
  reversed.insert("c", 3);
  EXPECT_TRUE(reversed == original) << "a gap does not count";
}

TEST(OrderedMap, MovedFromAndClearedMapsAreEmptyAndUsable) {
  OrderedMap<std::string, int> map;
  for (int i = 0; i < 20; ++i) map.insert(std::to_string(i), i);
  map.erase("3");

  OrderedMap<std::string, int> moved = std::move(map);
  EXPECT_EQ(moved.size(), 19u);
  // With "3" gone the order is 0, 1, 2, 4, so index 3 holds "4": the move carries the order over,
  // removal included.
  EXPECT_EQ(moved.at_index(3).first, "4");
  EXPECT_TRUE(map.empty());  // NOLINT(bugprone-use-after-move): the contract says empty
  EXPECT_EQ(map.begin(), map.end());
  EXPECT_FALSE(map.contains("0"));
  map.insert("x", 1);
  EXPECT_EQ(entries_of(map), (Entries{{"x", 1}}));

  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_FALSE(moved.contains("4"));
  moved.insert("y", 2);
  EXPECT_EQ(moved.at_index(0).first, "y");
}

}  // namespace
}  // namespace veloran
