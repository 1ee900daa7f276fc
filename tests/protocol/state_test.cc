/*
 * Checks how loosely typed JSON values are validated and how a ledger state advances, copies and
 * compares. The value tests set accepted inputs beside near misses and read the result through
 * outcome as "ok" or a short error word. The state tests rest on one split: a copy has ledger
 * fields of its own but shares the vote and payment caches, and equality looks at the ledger and
 * ignores the caches. next_state keeps the payment cache but starts a new vote cache. filled_state
 * supplies the populated ledger that the equality tests alter.
 */
#include "protocol/state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/hash.h"
#include "lib/json/value.h"
#include "protocol/values.h"
#include "protocol/votes/vote_cache.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using json::Array;
using json::Object;
using json::Value;

// The nonce serves as a marker: cache tests store a payment under some text and read the nonce
// back to tell which insert they are seeing. The other members keep their defaults.
payments::Payment payment_with_nonce(std::uint64_t nonce) {
  payments::Payment payment;
  payment.nonce = nonce;
  return payment;
}

using veloran::testing::outcome;

// The error word names the type that was wanted, not the one found: an array, a string and a null
// give "object" from map, while a number and an object give "text" from text.
TEST(Values, MapAndText) {
  const Value object = Object{{"a", 1}};
  ASSERT_TRUE(map(object).ok());
  EXPECT_EQ(*map(object), object.as_object());
  EXPECT_EQ(outcome(map(Value(Array{}))), "object");
  EXPECT_EQ(outcome(map(Value("x"))), "object");
  EXPECT_EQ(outcome(map(Value())), "object");

  const Value string = "hello";
  ASSERT_TRUE(text(string).ok());
  EXPECT_EQ(*text(string), "hello");
  EXPECT_EQ(outcome(text(Value(7))), "text");
  EXPECT_EQ(outcome(text(Value(Object{}))), "text");
}

TEST(Values, Identifier) {
  // A SHA3-512 digest has 64 bytes, so its hex form supplies the 128 digits an identifier needs.
  // Both damaged copies keep that length and can fail on the character alone. 'A' is a hex digit,
  // so its row shows that uppercase is refused rather than folded to lowercase.
  const std::string good = sha3_512_hex("x");
  std::string upper = good;
  upper[5] = 'A';
  std::string non_hex = good;
  non_hex[0] = 'g';
  struct Row {
    const char* name;
    Value value;
    const char* expected;
  };
  const Row rows[] = {
      {"128 lowercase digits", good, "ok"},
      {"one uppercase digit", upper, "identifier"},
      {"127 characters", good.substr(1), "identifier"},
      {"129 characters", good + "0", "identifier"},
      {"non-hexadecimal letter", non_hex, "identifier"},
      {"number", 5, "text"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(id(row.value)), row.expected) << row.name;
  }
  EXPECT_EQ(*id(Value(good)), good);
}

TEST(Values, Number) {
  struct Row {
    Value value;
    std::uint64_t minimum, maximum;
    const char* expected;
  };
  // Both bounds are inclusive, so 1 and 4 pass for the range 1 to 4 while 0 and 5 fail. The -1 row
  // guards against a negative number wrapping round to a huge unsigned one, and UINT64_MAX must
  // survive without losing precision. Nothing is converted: the text "3" and the boolean true fail
  // even though 0 to 10 would admit 3 and 1.
  const Row rows[] = {
      {5, 1, 4, "integer"},
      {-1, 0, 10, "integer"},
      {0, 0, 0, "ok"},
      {1, 1, 4, "ok"},
      {4, 1, 4, "ok"},
      {0, 1, 4, "integer"},
      {UINT64_MAX, 0, UINT64_MAX, "ok"},
      {"3", 0, 10, "integer"},
      {true, 0, 10, "integer"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(outcome(number(row.value, row.minimum, row.maximum)), row.expected) << "row " << i;
  }
  EXPECT_EQ(*number(Value(4), 1, 4), 4u);
}

TEST(Values, Fields) {
  const Value ab = Object{{"a", 1}, {"b", 2}};
  // The listed names must match the object's keys exactly, in whichever order. {"a", "c"} has the
  // right count but a wrong name, {"a"} leaves "b" unexpected, and the three-name list finds "c"
  // missing. A value that is no object fails with "object" before names matter, even for an empty
  // list.
  EXPECT_EQ(outcome(fields(ab, {"a", "b"})), "ok");
  EXPECT_EQ(outcome(fields(ab, {"b", "a"})), "ok");
  EXPECT_EQ(outcome(fields(ab, {"a", "c"})), "fields");
  EXPECT_EQ(outcome(fields(ab, {"a"})), "fields");
  EXPECT_EQ(outcome(fields(ab, {"a", "b", "c"})), "fields");
  EXPECT_EQ(outcome(fields(Value(Object{}), {})), "ok");
  EXPECT_EQ(outcome(fields(Value(Array{}), {})), "object");
}

TEST(Values, Operations) {
  const Value single = Object{{"kind", "x"}};
  auto one = operations(single);
  ASSERT_EQ(one.size(), 1u);
  // Comparing addresses proves that a single operation is handed back in place and not copied. The
  // result therefore points into the value passed in, which has to outlive it.
  EXPECT_EQ(&one[0], &single);

  // A "batch" key alone does not make a batch. Its value must be an array, otherwise the whole
  // object counts as one operation.
  const Value batch_text = Object{{"batch", "no"}};
  auto wrapped = operations(batch_text);
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped[0], batch_text);

  EXPECT_TRUE(operations(Value(Object{{"batch", Array{}}})).empty());

  // Items come back in array order and unchecked: a number, a string and an empty object are
  // accepted here, so judging each item is left to whoever uses the list.
  const Value batch = Object{{"batch", Array{1, "two", Object{}}}};
  auto items = operations(batch);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], Value(1));
  EXPECT_EQ(items[1], Value("two"));
  EXPECT_EQ(items[2], Value(Object{}));

  const Value not_object = Array{1, 2};
  ASSERT_EQ(operations(not_object).size(), 1u);
}

TEST(Values, IsTransfer) {
  struct Row {
    const char* name;
    Value operation;
    bool expected;
  };
  // Just two shapes count: an object whose sole key is "payment", or one with exactly "data" and
  // "signature" where data is an object of kind "transfer". The test is on shape and not validity,
  // since {"payment": 1} passes although a number could not be decoded as a payment. An extra key
  // disqualifies either shape.
  const Row rows[] = {
      {"payment alone", Object{{"payment", 1}}, true},
      {"payment beside another key", Object{{"payment", "x"}, {"x", 1}}, false},
      {"json transfer", Object{{"data", Object{{"kind", "transfer"}}}, {"signature", "x"}}, true},
      {"json transfer with a third key",
       Object{{"data", Object{{"kind", "transfer"}}}, {"signature", "x"}, {"extra", 0}}, false},
      {"data not an object", Object{{"data", "x"}, {"signature", "y"}}, false},
      {"other kind", Object{{"data", Object{{"kind", "stake"}}}, {"signature", "x"}}, false},
      {"kind not a string", Object{{"data", Object{{"kind", 1}}}, {"signature", "x"}}, false},
      {"data without signature", Object{{"data", Object{{"kind", "transfer"}}}, {"sig", "x"}}, false},
      {"empty object", Object{}, false},
      {"array", Array{Object{{"payment", 1}}}, false},
      {"string", "payment", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_transfer(row.operation), row.expected) << row.name;
  }
}

TEST(Values, CertificateBudget) {
  struct Row {
    std::uint64_t validators, expected;
  };
  // The expected values fit the larger of 33554432 and validators * 235520 + 524288. For 140 the
  // sum is 32972800 + 524288 = 33497088, still below the floor; for 141 it is 33208320 + 524288 =
  // 33732608 and takes over. Overflow gives UINT64_MAX instead of wrapping to a small budget. In
  // the last row the division drops a remainder below 235520, so the product fits and the added
  // 524288 tips it over.
  const Row rows[] = {
      {0, 33554432},
      {1, 33554432},
      {140, 33554432},
      {141, 33732608},
      {std::uint64_t{1} << 60, UINT64_MAX},  // the product overflows
      {UINT64_MAX / 235520, UINT64_MAX},     // only the addition overflows
  };
  for (const Row& row : rows) {
    EXPECT_EQ(certificate_budget(row.validators), row.expected) << row.validators << " validators";
  }
}

TEST(StateNextState, TimeBounds) {
  State state;
  state.time = 1000;
  state.height = 7;
  struct Row {
    std::uint64_t time;
    const char* expected;
  };
  // The new time may equal the current one but not precede it, and max_time itself is still
  // allowed.
  const Row rows[] = {
      {1000, "ok"}, {1001, "ok"}, {max_time, "ok"}, {999, "time"}, {max_time + 1, "time"}, {0, "time"},
  };
  for (const Row& row : rows) {
    auto next = state.next_state(row.time);
    ASSERT_EQ(outcome(next), row.expected) << "time " << row.time;
    if (next.ok()) {
      EXPECT_EQ(next->height, 8u) << "time " << row.time;
      EXPECT_EQ(next->time, row.time);
    }
  }
  // next_state builds a separate state, so the one it was called on keeps its height and time
  // after six attempts.
  EXPECT_EQ(state.height, 7u);
  EXPECT_EQ(state.time, 1000u);
}

TEST(StateCaches, SharedByClonesAndVoteCacheFreshPerHeight) {
  State state;
  state.time = 10;
  // Copying copies the handles to the caches, not their contents. An insert through the clone must
  // therefore be found through the original, which the lookups below confirm.
  State clone = state;
  ASSERT_TRUE(clone.vote_cache.shares(state.vote_cache));
  ASSERT_TRUE(clone.payment_cache.shares(state.payment_cache));

  ASSERT_TRUE(clone.vote_cache->insert("prepare", "voter", {"key", "statement", "signature"}).ok());
  auto seen = state.vote_cache->find("prepare", "voter");
  ASSERT_TRUE(seen.ok());
  ASSERT_NE(*seen, nullptr);
  EXPECT_EQ((*seen)->statement, "statement");

  ASSERT_TRUE(clone.payment_cache->insert("text", payment_with_nonce(5)).ok());
  auto paid = state.payment_cache->find("text");
  ASSERT_TRUE(paid.ok());
  ASSERT_TRUE(paid->has_value());
  EXPECT_EQ((*paid)->nonce, 5u);

  auto next = state.next_state(11);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->vote_cache.shares(state.vote_cache));
  // A missing vote is a successful lookup holding a null pointer, whereas a missing payment is an
  // empty optional. The old state must still find its vote, so the next height has to get a new
  // cache rather than have the shared one cleared.
  EXPECT_EQ(*next->vote_cache->find("prepare", "voter"), nullptr);
  EXPECT_NE(*state.vote_cache->find("prepare", "voter"), nullptr);
  EXPECT_TRUE(next->payment_cache.shares(state.payment_cache));
}

TEST(StateClone, ChangesToACloneNeverReachTheOriginal) {
  State state;
  state.protocol = Generation::v6;
  state.validators.insert("v1", Validator{.key = "k1", .owner = "o1", .stake = 10});
  state.accounts.set("a1", Account{.balance = 5});
  state.exiting.set("e1", Exiting{.amount = 3, .until = 9});
  state.redeemed.insert("r1");
  state.reserved.insert("v1");
  state.scores.set("v1", 2);
  state.candidates.insert("c1", admission::Candidate{.key = "k3", .owner = "o2", .stake = 4});
  state.key_components.set("d1", KeyComponent{.role = "owner", .address = "a1"});
  // activity is optional and has to be created before its members can be reached through the
  // arrow.
  state.activity.emplace();
  state.activity->tip = "t";
  state.activity->rows.set("v1", activity::Row{.joined = 1});
  const State before = state;

  State clone = state;
  ASSERT_TRUE(clone == state);
  clone.validators.insert("v2", Validator{.key = "k2", .owner = "o3", .stake = 1});
  clone.accounts.set("a2", Account{.balance = 1});
  clone.accounts.erase("a1");
  clone.exiting.set("e2", Exiting{});
  clone.redeemed.insert("r2");
  clone.reserved.erase("v1");
  clone.scores.set("v2", 1);
  clone.candidates.erase("c1");
  clone.key_components.set("d2", KeyComponent{});
  clone.activity->rows.set("v2", activity::Row{});
  EXPECT_FALSE(clone == state);
  EXPECT_TRUE(state == before);
  // before is itself a copy of state, so a container that let writes through to its copies could
  // alter both alike and still compare equal. These direct lookups do not depend on it.
  EXPECT_TRUE(state.accounts.contains("a1"));
  EXPECT_FALSE(state.accounts.contains("a2"));
  EXPECT_EQ(state.activity->rows.size(), 1u);
}

// A state with something in every field, for the equality tests.
State filled_state() {
  State state;
  state.protocol = Generation::v7;
  state.chain = "chain";
  state.tip = "tip";
  state.height = 3;
  state.epoch = 2;
  state.time = 900;
  state.genesis_time = 100;
  state.faucet = "faucet";
  state.reserve = 50;
  state.supply = 1000;
  // Two validators are needed for the order row of the equality test: with a single entry, erasing
  // and inserting it again would change nothing.
  state.validators.insert("v1", Validator{.key = "k1", .owner = "o1", .stake = 10});
  state.validators.insert("v2", Validator{.key = "k2", .owner = "o2", .stake = 20});
  state.accounts.set("o1", Account{.balance = 5, .nonce = 1, .granted = true});
  state.exiting.set("o3", Exiting{.amount = 3, .until = 9});
  state.redeemed.insert("serial");
  state.reserved.insert("v1");
  state.activity.emplace();
  state.activity->rows.set("v1", activity::Row{.joined = 1});
  state.candidates.insert("c1", admission::Candidate{.key = "k3", .owner = "o4", .stake = 4});
  state.registry_period = 2;
  state.admission_credit = 7;
  state.challenge = Challenge{.period = 2, .height = 3, .time = 900};
  state.challenge_tip = "tip";
  state.burned = 6;
  state.last_leak_time = 800;
  state.last_leak_height = 2;
  state.scores.set("v2", 4);
  state.frame_budget = 33554432;
  state.key_components.set("half", KeyComponent{.role = "owner", .address = "o1"});
  return state;
}

TEST(StateEquality, EveryLedgerFieldCounts) {
  struct Row {
    const char* field;
    std::function<void(State&)> change;
  };
  // Several rows look up an entry that filled_state put there ("v2", "o1", "o3", "c1") and
  // dereference it unchecked, so those keys must stay in step. A ledger field added to State needs
  // a row here, or leaving it out of the comparison would go unnoticed.
  const Row rows[] = {
      {"protocol", [](State& s) { s.protocol = Generation::v8; }},
      {"chain", [](State& s) { s.chain = "other"; }},
      {"testnet", [](State& s) { s.testnet = true; }},
      {"tip", [](State& s) { s.tip = "other"; }},
      {"height", [](State& s) { s.height += 1; }},
      {"epoch", [](State& s) { s.epoch += 1; }},
      {"time", [](State& s) { s.time += 1; }},
      {"genesis_time", [](State& s) { s.genesis_time += 1; }},
      {"faucet", [](State& s) { s.faucet = "other"; }},
      {"reserve", [](State& s) { s.reserve += 1; }},
      {"supply", [](State& s) { s.supply += 1; }},
      {"validator stake", [](State& s) { s.validators.find("v2")->stake += 1; }},
      {"validator order",
       [](State& s) {
         // The validator is copied out before the erase, because the pointer from find would no
         // longer refer to a live entry. Inserting it again puts v1 behind v2, so the contents
         // match and the order alone differs.
         const Validator first = *s.validators.find("v1");
         s.validators.erase("v1");
         s.validators.insert("v1", first);
       }},
      {"accounts", [](State& s) { s.accounts.modify("o1")->nonce += 1; }},
      {"exiting", [](State& s) { s.exiting.modify("o3")->until += 1; }},
      {"redeemed", [](State& s) { s.redeemed.insert("another"); }},
      {"reserved", [](State& s) { s.reserved.erase("v1"); }},
      {"activity", [](State& s) { s.activity->started_at += 1; }},
      {"candidates", [](State& s) { s.candidates.find("c1")->activation = 1; }},
      {"registry_period", [](State& s) { s.registry_period += 1; }},
      {"admission_credit", [](State& s) { s.admission_credit += 1; }},
      {"challenge", [](State& s) { s.challenge.reset(); }},
      {"challenge_tip", [](State& s) { s.challenge_tip.clear(); }},
      {"burned", [](State& s) { s.burned += 1; }},
      {"last_leak_time", [](State& s) { s.last_leak_time += 1; }},
      {"last_leak_height", [](State& s) { s.last_leak_height += 1; }},
      {"scores", [](State& s) { s.scores.set("v2", 5); }},
      {"frame_budget", [](State& s) { s.frame_budget += 1; }},
      {"key_components", [](State& s) { s.key_components.set("half", KeyComponent{.role = "validator", .address = "o1"}); }},
  };
  const State original = filled_state();
  for (const Row& row : rows) {
    // Starting each row from the untouched original keeps an earlier row's change from hiding a
    // field that equality ignores.
    State changed = original;
    row.change(changed);
    EXPECT_FALSE(changed == original) << row.field;
  }
}

TEST(StateEquality, CachesAreNotLedgerFields) {
  const State original = filled_state();
  State other = filled_state();  // caches of its own
  // With shared caches the inserts below would reach both states, and the final comparison would
  // prove nothing.
  ASSERT_FALSE(other.vote_cache.shares(original.vote_cache));
  ASSERT_TRUE(other.vote_cache->insert("prepare", "v1", {"k1", "statement", "signature"}).ok());
  ASSERT_TRUE(other.payment_cache->insert("payment", payment_with_nonce(1)).ok());
  EXPECT_TRUE(other == original);
}

TEST(PaymentCache, HoldsAtMost256AndDropsTheOldestFirst) {
  payments::PaymentCache cache;
  // The bound is inclusive on purpose: with a capacity of 256 this inserts 257 texts, "payment 0"
  // to "payment 256", one more than fits.
  for (std::uint64_t i = 0; i <= payments::PaymentCache::capacity; ++i) {
    ASSERT_TRUE(cache.insert("payment " + std::to_string(i), payment_with_nonce(i)).ok());
  }
  EXPECT_FALSE(cache.find("payment 0")->has_value()) << "the first entry must have been evicted";
  for (std::uint64_t i = 1; i <= payments::PaymentCache::capacity; ++i) {
    auto found = cache.find("payment " + std::to_string(i));
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value()) << "payment " << i;
    EXPECT_EQ((*found)->nonce, i);
  }
  // Inserting a text again does not evict anything.
  ASSERT_TRUE(cache.insert("payment 1", payment_with_nonce(99)).ok());
  EXPECT_TRUE(cache.find("payment 2")->has_value());
  // The stored nonce is still 1 and not 99: inserting a text already present keeps the first
  // payment.
  EXPECT_EQ((*cache.find("payment 1"))->nonce, 1u);
}

}  // namespace
}  // namespace veloran::protocol
