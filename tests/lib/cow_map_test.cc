/*
 * Checks the copy-on-write map and set against standard sorted containers and against their own
 * copies. The long tests apply the same random writes to a container and its model, compare the
 * return values at each step and the whole content at the end. The shorter ones pin down key
 * order, lookup by view, replacement, moved-from state and equality. Throughout, a write through
 * one copy must not show in another, also when copies are used on several threads.
 */
#include "lib/cow_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace veloran {
namespace {

using Model = std::map<std::string, std::uint64_t, std::less<>>;

// Compares every observable of `map` with `model`; the iteration must also be sorted.
void expect_matches(const CowMap<std::string, std::uint64_t>& map, const Model& model, const std::string& where) {
  // Sizes are compared first because the loop below advances the model's iterator in step with the
  // map and dereferences it without an end check. A failed ASSERT leaves only this helper, so the
  // caller goes on to its next comparison.
  ASSERT_EQ(map.size(), model.size()) << where;
  ASSERT_EQ(map.empty(), model.empty()) << where;
  auto expected = model.begin();
  for (const auto& [key, value] : map) {
    ASSERT_EQ(key, expected->first) << where;
    ASSERT_EQ(value, expected->second) << where;
    ++expected;
  }
  // Iteration and lookup can go wrong separately, so each key is also searched for by name.
  for (const auto& [key, value] : model) {
    const std::uint64_t* found = map.find(key);
    ASSERT_NE(found, nullptr) << key << ", " << where;
    ASSERT_EQ(*found, value) << key << ", " << where;
  }
}

std::string key_of(std::uint64_t n) { return "account-" + std::to_string(n); }

// Random writes over a key range wide enough for many chunks, with snapshots taken
// along the way: each snapshot must keep exactly the content it had when it was taken,
// whatever is written later to the map or to other snapshots.
TEST(CowMap, CopiesStayIndependentThroughSplitsAndMerges) {
  // The fixed seed makes every run repeat the same writes, so a step number in a failure message
  // can be reproduced.
  std::mt19937_64 random(7);
  CowMap<std::string, std::uint64_t> map;
  Model model;
  std::vector<std::pair<CowMap<std::string, std::uint64_t>, Model>> snapshots;
  for (int step = 0; step < 30000; ++step) {
    // Phases that grow, then shrink, then churn, so chunks split and join.
    const int phase = step / 10000;
    const std::uint64_t roll = random() % 10;
    // The share of erases is 20% in steps 0 to 9999, 80% up to 19999 and 50% after that.
    const bool erase = phase == 0 ? roll < 2 : phase == 1 ? roll < 8 : roll < 5;
    const std::string key = key_of(random() % 3000);
    if (erase) {
      ASSERT_EQ(map.erase(key), model.erase(key) == 1) << "erase " << key << ", step " << step;
    } else {
      // The map reports whether the key was new, so the model is asked before the next line adds
      // the key to it.
      ASSERT_EQ(map.set(key, static_cast<std::uint64_t>(step)), !model.contains(key)) << "set, step " << step;
      model[key] = static_cast<std::uint64_t>(step);
    }
    // Map and model are copied together, after this step's write, so each pair starts out equal.
    // Step 0 already takes one.
    if (step % 1500 == 0) snapshots.emplace_back(map, model);
    if (step % 2500 == 0 && !snapshots.empty()) {
      // Write into an older snapshot too: it shares chunks with the map and the others.
      auto& [old_map, old_model] = snapshots[random() % snapshots.size()];
      // The values start at 1000000, above any step number, so a write that leaks into the map or
      // another snapshot shows up as a wrong value. The same writes go to the paired model to keep
      // the two equal.
      for (int i = 0; i < 50; ++i) {
        const std::string k = key_of(random() % 3000);
        if (i % 3 == 0) {
          old_map.erase(k);
          old_model.erase(k);
        } else {
          old_map.set(k, 1000000 + static_cast<std::uint64_t>(i));
          old_model[k] = 1000000 + static_cast<std::uint64_t>(i);
        }
      }
    }
  }
  expect_matches(map, model, "map");
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    expect_matches(snapshots[i].first, snapshots[i].second, "snapshot " + std::to_string(i));
  }
}

TEST(CowMap, ModifyOnACopyLeavesTheOriginalAlone) {
  CowMap<std::string, std::uint64_t> original;
  for (std::uint64_t i = 0; i < 500; ++i) original.set(key_of(i), i);
  CowMap<std::string, std::uint64_t> copy = original;

  // Key 250 exists in both maps, and the pointer must lead to the copy's own value: writing 99
  // through it leaves 250 in the original.
  std::uint64_t* value = copy.modify(key_of(250));
  ASSERT_NE(value, nullptr);
  *value = 99;
  EXPECT_EQ(copy.modify("absent"), nullptr);
  EXPECT_EQ(copy.size(), 500u) << "modify never inserts";
  EXPECT_EQ(*original.find(key_of(250)), 250u);
  EXPECT_EQ(*copy.find(key_of(250)), 99u);
  EXPECT_FALSE(copy == original);
  *copy.modify(key_of(250)) = 250;
  EXPECT_TRUE(copy == original) << "equal content, whatever is shared";
}

TEST(CowMap, OrdersKeysByRawBytes) {
  CowMap<std::string, int> map;
  // Bytes from 0x80 up are negative where char is signed; a signed comparison would put them
  // before "B" instead of after 0x7F. The empty key sorts first, and "a" comes before its
  // extension "aa".
  for (const char* key : {"\xC3\xA9", "aa", "a", "B", "\x7F", "", "\x80"}) map.set(key, 0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "aa", "\x7F", "\x80", "\xC3\xA9"}));
}

TEST(CowMap, FindsByViewAndReplacesOnSet) {
  CowMap<std::string, int> map;
  EXPECT_EQ(map.find("x"), nullptr);
  EXPECT_FALSE(map.erase("x"));
  EXPECT_TRUE(map.set("key", 1));
  EXPECT_FALSE(map.set("key", 2)) << "a second set replaces";
  // The view covers "key" but the character after it is "s", not a terminator, so the lookup has
  // to respect the view's length.
  const std::string_view view = std::string_view("keys").substr(0, 3);
  ASSERT_NE(map.find(view), nullptr);
  EXPECT_EQ(*map.find(view), 2);
  EXPECT_TRUE(map.contains(view));
  EXPECT_FALSE(map.contains("ke"));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.erase(view));
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
}

TEST(CowMap, MovedFromMapIsEmptyAndUsable) {
  CowMap<std::string, int> map;
  for (int i = 0; i < 200; ++i) map.set(std::to_string(i), i);
  CowMap<std::string, int> moved = std::move(map);
  EXPECT_EQ(moved.size(), 200u);
  EXPECT_TRUE(map.empty());  // NOLINT(bugprone-use-after-move): the contract says empty
  EXPECT_EQ(map.begin(), map.end());
  map.set("again", 1);
  EXPECT_EQ(map.size(), 1u);
}

// Copies of one map are read, copied and written on several threads at once; each
// thread's writes go to its own copy and must never show in the shared original.
TEST(CowMap, CopiesOfOneMapWorkOnSeveralThreads) {
  CowMap<std::string, std::uint64_t> original;
  Model model;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    original.set(key_of(i), i);
    model[key_of(i)] = i;
  }
  std::vector<std::thread> threads;
  // Each thread counts in its own element, and the counts are read only after the joins, so no
  // lock is needed.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        CowMap<std::string, std::uint64_t> mine = original;
        // Steps of 97 spread the writes over the whole key range. The original is read right after
        // each write, while other threads are copying and reading it too.
        for (std::uint64_t i = 0; i < 5000; i += 97) {
          *mine.modify(key_of(i)) += 1;
          if (*original.find(key_of(i)) != i) ++wrong[t];
        }
        mine.erase(key_of(static_cast<std::uint64_t>(t)));
        mine.set("thread-" + std::to_string(t), 1);
        // One key erased and one added keep the size at 5000, and key 97 went from 97 to 98 once,
        // since every round starts from a new copy.
        if (mine.size() != 5000 || *mine.find(key_of(97)) != 98) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  expect_matches(original, model, "original");
}

TEST(CowSet, InsertsOnceErasesAndIteratesInOrder) {
  CowSet<std::string> set;
  EXPECT_TRUE(set.insert("b"));
  EXPECT_TRUE(set.insert("a"));
  EXPECT_FALSE(set.insert("b"));
  CowSet<std::string> copy = set;
  EXPECT_TRUE(copy.erase(std::string_view("b")));
  EXPECT_FALSE(copy.erase("b"));
  EXPECT_TRUE(set.contains("b"));
  EXPECT_FALSE(copy.contains("b"));
  // "b" went in first, yet iteration gives "a" first; the erase on the copy left "b" here.
  EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_FALSE(copy == set);
  copy.insert("b");
  EXPECT_TRUE(copy == set);
}

TEST(CowSet, MatchesASortedSetAcrossManyChunks) {
  std::mt19937 random(11);
  CowSet<std::string> set;
  std::set<std::string> model;
  for (int step = 0; step < 20000; ++step) {
    const std::string key = key_of(random() % 2000);
    // About one step in three erases, often a key that is absent, so both outcomes of erase and
    // insert are compared with the model.
    if (random() % 3 == 0) {
      ASSERT_EQ(set.erase(key), model.erase(key) == 1) << "step " << step;
    } else {
      ASSERT_EQ(set.insert(key), model.insert(key).second) << "step " << step;
    }
  }
  EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()), std::vector<std::string>(model.begin(), model.end()));
}

}  // namespace
}  // namespace veloran
