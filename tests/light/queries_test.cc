// The wallet queries: head, certificate, account pages, account proofs (checked by a
// verifier of the test's own), payments, history, and the number segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "lib/clock.h"
#include "lib/hex.h"
#include "light/light.h"
#include "light/states.h"
#include "support/json_print.h"
#include "support/outcome.h"

namespace veloran::light {
namespace {

using json::Array;
using json::Object;
using json::Value;
using testing::address;
using testing::head_state;
using testing::made_up;
using veloran::testing::hex_id;
using veloran::testing::outcome;
using veloran::testing::test_key;

// Builds ledger states with head_state, gives a Light the tree and votes a certificate needs, and
// compares whole JSON answers, with refusals folded into the same shape. Account proofs are
// recomputed with the digest helpers of states.h instead of the service's own tree. This tip is
// the one head_state writes into each state, and a query has to name it as its second segment:
// another well-formed identifier in that place is answered "stale".
const std::string tip = hex_id('7');

// The answer, or {"error": reason}, so that answers compare as values.
Value ask(const Light& light, const protocol::State& state, const std::vector<std::string>& segments) {
  Result<Value> answer = light.get(state, segments);
  return answer.ok() ? std::move(answer).value() : Value(Object{{"error", answer.error().reason()}});
}

// Has the shape ask gives a failed query, so an expected refusal is checked with a plain
// EXPECT_EQ.
Value refusal(const std::string& reason) { return Object{{"error", reason}}; }

// A certified head without signing: the tree is built and every validator's vote placed
// as reception would have stored it.
Light certified(const protocol::State& state) {
  Light light(Clock::system());
  // Built from the same state the caller later queries with; the certificate's root is taken from
  // this tree.
  light.tree = Tree::build(state);
  // These texts are no signatures. That is enough here because assembling a certificate only
  // places the stored votes; tests that verify signatures go through publish_signed instead.
  for (const auto& [voter, validator] : state.validators) light.votes[voter] = "vote of " + voter.substr(0, 8);
  return light;
}

TEST(Number, AcceptsOnlyPlainDecimalsOfUpTo12Digits) {
  struct Row {
    std::string text;
    std::string expected;
    std::uint64_t value;
  };
  // 999999999999 is the largest number of twelve digits, and one more makes thirteen and is
  // refused. Leading zeros, signs, exponents and spaces are refused too, so a value has one
  // accepted spelling. The empty text has a reason of its own.
  for (const Row& row : std::vector<Row>{{"0", "ok", 0},
                                         {"7", "ok", 7},
                                         {"999999999999", "ok", 999999999999},
                                         {"", "empty number", 0},
                                         {"00", "integer", 0},
                                         {"007", "integer", 0},
                                         {"+5", "integer", 0},
                                         {"-1", "integer", 0},
                                         {"1e3", "integer", 0},
                                         {" 1", "integer", 0},
                                         {"1000000000000", "integer", 0}}) {
    const Result<std::uint64_t> parsed = number(row.text);
    EXPECT_EQ(outcome(parsed), row.expected) << '"' << row.text << '"';
    // The value is compared for accepted rows only; the 0 in refused rows is filler.
    if (parsed.ok()) {
      EXPECT_EQ(*parsed, row.value) << row.text;
    }
  }
}

TEST(Get, RefusesMalformedAndForeignQueries) {
  // One validator holding all the stake is enough for certified to yield a complete certificate.
  const protocol::State state = head_state(protocol::Generation::v10, {{1, 100}});
  const Light light = certified(state);
  struct Row {
    std::vector<std::string> segments;
    std::string expected;
  };
  // An unknown query name, a wrong number of segments and a page that does not exist all end in
  // "missing". The form of an identifier is judged before its match with the tip: uppercase digits
  // give "identifier", while hex_id('8') is well formed and gives "stale". The payment query takes
  // any text, so "anything" is answered instead of refused.
  const std::vector<Row> rows = {
      {{}, "missing"},
      {{"head"}, "missing"},
      {{"head", hex_id('A')}, "identifier"},
      {{"head", tip.substr(1)}, "identifier"},
      {{"head", hex_id('8')}, "stale"},
      {{"head", tip, "extra"}, "missing"},
      {{"certificate", tip, "extra"}, "missing"},
      {{"accounts", tip}, "missing"},
      {{"account", tip, hex_id('1'), "extra"}, "missing"},
      {{"history", tip, hex_id('1')}, "missing"},
      {{"blocks", tip}, "missing"},
      {{"Head", tip}, "missing"},
      {{"accounts", tip, "x"}, "integer"},
      {{"accounts", tip, ""}, "empty number"},
      {{"accounts", tip, "0"}, "missing"},  // no pages while the head answer carries all
      {{"account", tip, hex_id('B')}, "identifier"},
      {{"history", tip, "x", "0"}, "identifier"},
      {{"history", tip, hex_id('1'), "01"}, "integer"},
      {{"head", tip}, "ok"},
      {{"certificate", tip}, "ok"},
      {{"payment", tip, "anything"}, "ok"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(light.get(state, row.segments)), row.expected) << ::testing::PrintToString(row.segments);
  }
}

TEST(Get, HeadFallsBackToTheLedgerUntilCertified) {
  // The stakes add up to 100, of which 67 are needed, so neither validator can certify alone.
  protocol::State state = head_state(protocol::Generation::v10, {{1, 60}, {2, 40}});
  testing::add_accounts(state, 2);
  state.exiting.set(hex_id('e'), protocol::Exiting{9, 77});
  Light light(Clock::system());
  // Set by hand in place of tracked blocks. The list appears in the head answer both before and
  // after certification.
  light.changes = {2, 3};
  // The account rows follow add_accounts, as balance, nonce and granted: account 0 gives [0, 0,
  // true] and account 1 gives [1, 1, false]. Pages is 0 because the answer itself carries all the
  // accounts.
  const Value uncertified = Object{
      {"accounts", Object{{made_up("account 0"), Array{0, 0, true}}, {made_up("account 1"), Array{1, 1, false}}}},
      {"changes", Array{2, 3}},
      {"exiting", Object{{hex_id('e'), Array{9, 77}}}},
      {"pages", 0},
      {"reserve", 5000}};
  EXPECT_EQ(ask(light, state, {"head", tip}), uncertified);  // no tree
  EXPECT_EQ(ask(light, state, {"certificate", tip}), refusal("unavailable"));
  EXPECT_EQ(ask(light, state, {"account", tip, hex_id('1')}), refusal("unavailable"));

  light.tree = Tree::build(state);
  light.votes[address(2)] = "forty";  // 40 of the 67 needed
  EXPECT_EQ(ask(light, state, {"head", tip}), uncertified);
  EXPECT_FALSE(light.ready(state));

  // 40 + 60 = 100 reaches the 67. Since 60 alone would fall short, the certificate below has to
  // hold both votes.
  light.votes[address(1)] = "sixty";
  ASSERT_TRUE(light.ready(state));
  const Value certificate = Object{
      {"reserve", 5000}, {"root", light.tree->root}, {"votes", Object{{address(1), "sixty"}, {address(2), "forty"}}}};
  EXPECT_EQ(ask(light, state, {"certificate", tip}), certificate);
  // Once certified, the head no longer carries accounts, exiting entries or a page count. The
  // reserve is still there, inside the certificate.
  EXPECT_EQ(ask(light, state, {"head", tip}), Value(Object{{"certificate", certificate}, {"changes", Array{2, 3}}}));
}

TEST(Get, AccountsComeInPagesAbove512) {
  // 512 accounts still fit into the head answer, and the 513th forces paging.
  for (const std::size_t count : {512, 513}) {
    protocol::State state = head_state(protocol::Generation::v10, {{1, 100}});
    testing::add_accounts(state, count);
    // Without a tree or votes the head stays on the ledger fallback, which is the answer that
    // carries accounts and pages.
    const Light light(Clock::system());
    const Value head = ask(light, state, {"head", tip});
    if (count == 512) {
      EXPECT_EQ(*head.find("pages"), Value(0));
      EXPECT_EQ(head.find("accounts")->as_object()->size(), 512u);
      EXPECT_EQ(ask(light, state, {"accounts", tip, "0"}), refusal("missing"));
      continue;
    }
    EXPECT_EQ(*head.find("pages"), Value(2));
    // The key is still present when there are pages, with null as its value, so find returns a
    // pointer that can be followed.
    EXPECT_TRUE(head.find("accounts")->is_null());
    const Value first = ask(light, state, {"accounts", tip, "0"});
    const Value second = ask(light, state, {"accounts", tip, "1"});
    // A refused page is an object without "accounts", so this stops the test before a null pointer
    // is followed.
    ASSERT_TRUE(first.find("accounts") && second.find("accounts"));
    const json::Object& low = *first.find("accounts")->as_object();
    const json::Object& high = *second.find("accounts")->as_object();
    ASSERT_EQ(low.size(), 512u);
    ASSERT_EQ(high.size(), 1u);
    // Together the pages are the ledger in byte order.
    std::vector<std::string> paged;
    // Neither list is sorted by the test, so the comparison covers the order as well as the
    // membership.
    for (const auto& [address, value] : low) paged.push_back(address);
    for (const auto& [address, value] : high) paged.push_back(address);
    std::vector<std::string> ledger;
    for (const auto& [address, account] : state.accounts) ledger.push_back(address);
    EXPECT_EQ(paged, ledger);
    // The second page holds a single account, which must be the last address of the ledger with
    // its own values.
    EXPECT_EQ(high.begin()->second, testing::account_json(*state.accounts.find(ledger.back())));
    // 513 accounts make pages 0 and 1, so 2 is the first index past the end.
    EXPECT_EQ(ask(light, state, {"accounts", tip, "2"}), refusal("missing"));
  }
}

TEST(Cert, VotesGoByStakeThenIdentifierAndStopAtTheThresholdFromV9) {
  struct Row {
    std::string name;
    protocol::Generation generation;
    std::vector<std::uint64_t> stakes;  // of keys 1, 2, 3
    std::vector<std::size_t> taken;     // keys whose votes the certificate holds
  };
  // Addresses come from the keys, so which of the two is smaller has to be worked out here and not
  // written into the table.
  const std::size_t smaller = address(2) < address(3) ? 2 : 3;
  // Each row's stakes total 100, with the threshold at 67. For 50, 30, 20 the votes add up to 50,
  // then 80, and the third is left out. For 20, 30, 50 key 3 comes first, then key 2, again 80.
  // With 50, 25, 25 the first two make 75, and the tie decides which of keys 2 and 3 gets in.
  const std::vector<Row> rows = {
      {"v10 stops at the threshold", protocol::Generation::v10, {50, 30, 20}, {1, 2}},
      {"v9 stops too", protocol::Generation::v9, {20, 30, 50}, {3, 2}},
      {"v8 takes all", protocol::Generation::v8, {50, 30, 20}, {1, 2, 3}},
      {"equal stakes: smaller identifier first", protocol::Generation::v10, {50, 25, 25}, {1, smaller}},
  };
  for (const Row& row : rows) {
    const protocol::State state =
        head_state(row.generation, {{1, row.stakes[0]}, {2, row.stakes[1]}, {3, row.stakes[2]}});
    // Every validator's vote is on hand, so a vote that is absent from the result was left out by
    // cert.
    const Result<Value> certificate = certified(state).cert(state);
    ASSERT_TRUE(certificate.ok()) << row.name;
    std::vector<std::string> expected;
    for (const std::size_t key : row.taken) expected.push_back(address(key));
    // The votes are an object keyed by voter and come out in identifier order. The order of
    // selection is lost there, so the expected keys are sorted to match.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> voters;
    for (const auto& [voter, vote] : *certificate->find("votes")->as_object()) voters.push_back(voter);
    EXPECT_EQ(voters, expected) << row.name;
  }
}

TEST(Get, A257VoteCertificateIsOnlyAnnouncedInTheHead) {
  // On v8 a certificate takes all votes instead of stopping at the threshold, so its size equals
  // the number of validators added below.
  protocol::State state = head_state(protocol::Generation::v8, {});
  for (int i = 0; i < 257; ++i) {
    state.validators.insert(made_up("validator " + std::to_string(i)), protocol::Validator{"key", hex_id('0'), 10});
  }
  const Light light = certified(state);
  // In the head, true stands in for a certificate that is too large to embed; the wallet then
  // fetches it with its own query, as the next lines do.
  EXPECT_EQ(*ask(light, state, {"head", tip}).find("certificate"), Value(true));
  const Value certificate = ask(light, state, {"certificate", tip});
  ASSERT_TRUE(certificate.find("votes"));
  EXPECT_EQ(certificate.find("votes")->as_object()->size(), 257u);

  // One validator less gives 256 votes, the largest certificate the head still carries whole. The
  // votes are placed anew from the changed state, so the erased validator's vote is gone too.
  state.validators.erase(made_up("validator 0"));
  Light fewer = certified(state);
  EXPECT_EQ(ask(fewer, state, {"head", tip}).find("certificate")->find("votes")->as_object()->size(), 256u);
}

TEST(Get, HistoryComesNewestFirstInWindowsOfTen) {
  const protocol::State state = head_state(protocol::Generation::v10, {{1, 100}});
  Light light(Clock::system());
  // Heights are stored oldest first, while the answers run the other way.
  light.history[hex_id('a')] = {3, 5, 8, 9, 10, 11, 12, 15, 20, 21, 30, 31};
  const auto window = [&](const std::string& before) {
    return ask(light, state, {"history", tip, hex_id('a'), before});
  };
  // "0" starts from the newest height. Ten of the twelve are returned, and "more" is true because
  // 5 and 3 remain. Any other number is an exclusive upper bound: passing 8, the last height
  // shown, continues with 5 and 3 without repeating 8. The bound need not be a recorded height, as
  // 16 shows.
  EXPECT_EQ(window("0"), Value(Object{{"heights", Array{31, 30, 21, 20, 15, 12, 11, 10, 9, 8}}, {"more", true}}));
  EXPECT_EQ(window("8"), Value(Object{{"heights", Array{5, 3}}, {"more", false}}));
  EXPECT_EQ(window("3"), Value(Object{{"heights", Array{}}, {"more", false}}));
  EXPECT_EQ(window("16"), Value(Object{{"heights", Array{15, 12, 11, 10, 9, 8, 5, 3}}, {"more", false}}));
  // An account without history gets an empty window and no refusal.
  EXPECT_EQ(ask(light, state, {"history", tip, hex_id('b'), "0"}),
            Value(Object{{"heights", Array{}}, {"more", false}}));

  light.payments[hex_id('d')] = 4;
  EXPECT_EQ(ask(light, state, {"payment", tip, hex_id('d')}), Value(Object{{"height", 4}}));
  // An unknown payment is answered with height 0, again without a refusal.
  EXPECT_EQ(ask(light, state, {"payment", tip, hex_id('e')}), Value(Object{{"height", 0}}));
}

// The wallet's side: rebuilds the root from one leaf and its siblings with nothing but
// the size, the index and the digest rules, and checks the certificate's votes.
std::string root_from(const Value& leaf, std::uint64_t size) {
  std::uint64_t index = *leaf.find("index")->as_u64();
  // The digest covers the size and the index, so the same account at another position, or in a
  // tree of another size, gives a different leaf.
  std::string node = testing::leaf_digest(size, index, *leaf.find("address")->as_string(), *leaf.find("value"));
  const json::Array& siblings = *leaf.find("siblings")->as_array();
  std::size_t used = 0;
  // Each turn folds one level, with width as the number of nodes on it. For size 5 and index 4,
  // the widths 5 and 3 leave the node last and unpaired, so its sibling is null; at width 2 the
  // index is 1 and the one listed sibling goes on the left. Size 1 skips the loop, and the leaf is
  // hashed straight into the root.
  for (std::uint64_t width = size, level = 1; width > 1; width = (width + 1) / 2, ++level, index /= 2) {
    const bool right = index % 2 == 0;
    const bool has_sibling = right ? index + 1 < width : true;
    Value sibling;  // null on the right of an odd last node
    if (has_sibling) {
      // The returned words cannot equal a hex root, so the caller's comparison fails and prints
      // the cause.
      if (used == siblings.size()) return "too few siblings";
      sibling = siblings[used++];
    }
    node = right ? testing::node_digest(size, level, index / 2, node, sibling)
                 : testing::node_digest(size, level, index / 2, *sibling.as_string(), node);
  }
  // Leftover siblings are refused too, so a proof has to carry exactly as many as its path uses.
  if (used != siblings.size()) return "too many siblings";
  return testing::root_digest(size, node);
}

void verify_certificate(const Value& certificate, const protocol::State& state) {
  const std::string& root = *certificate.find("root")->as_string();
  for (const auto& [voter, vote] : *certificate.find("votes")->as_object()) {
    // The order of the fields is part of what was signed. The voter comes last, so each validator
    // signs a statement of its own.
    const Value statement = Array{state.chain, state.height, state.tip, state.epoch, root, state.reserve, voter};
    EXPECT_TRUE(crypto::check_signature(state.validators.find(voter)->key, *vote.as_string(),
                                        message("wallet-state-v1", statement))
                    .ok());
  }
}

std::string random_id(std::mt19937_64& random) {
  // 64 bytes become 128 hex digits, the length of an identifier.
  std::string bytes(64, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return to_hex(bytes);
}

TEST(Get, AccountProofsRebuildTheCertifiedRoot) {
  // A fixed seed makes a failure repeatable; SCOPED_TRACE prints it along with the size.
  const std::uint64_t seed = 20260115;
  std::mt19937_64 random(seed);
  // The sizes cover an empty tree, a lone leaf without siblings, full pairing at 8, and odd widths
  // where null siblings occur.
  for (const std::size_t size : {0, 1, 2, 3, 5, 8, 33, 100, 513}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(size) + " accounts");
    protocol::State state = head_state(protocol::Generation::v10, {{1, 100}});
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < size; ++i) {
      const std::string id = random_id(random);
      // Braces evaluate their elements from left to right, so the random draws land in the same
      // fields on every compiler.
      state.accounts.set(id, protocol::Account{random() % 1000000, random() % 50, random() % 2 == 0});
      addresses.push_back(id);
    }
    // Sorted, a position in this list is the index the tree should give that account.
    std::sort(addresses.begin(), addresses.end());
    // The node's own publication signs the only vote, which holds all the stake.
    Light light(Clock::system());
    ASSERT_TRUE(testing::publish_signed(light, state, test_key(1), [](const std::string&, const Value&) { return true; }, {}).ok());
    const Result<Value> certificate = light.cert(state);
    ASSERT_TRUE(certificate.ok());
    verify_certificate(*certificate, state);
    const std::string& root = *certificate->find("root")->as_string();

    // The lowest and the highest identifier make sure that the cases below all and above all are
    // asked.
    std::vector<std::string> queries = {std::string(128, '0'), std::string(128, 'f')};
    // Takes about every seventh part of the accounts; the step is at least 1 because size / 7 is 0
    // for small sizes and the loop would not advance.
    for (std::size_t i = 0; i < size; i += std::max<std::size_t>(1, size / 7)) queries.push_back(addresses[i]);
    for (int i = 0; i < 12; ++i) queries.push_back(random_id(random));
    std::size_t kinds[4] = {};  // present, in a gap, below all, above all
    for (const std::string& query : queries) {
      const Value proof = ask(light, state, {"account", tip, query});
      ASSERT_TRUE(proof.find("leaves")) << query;
      EXPECT_EQ(*proof.find("address"), Value(query));
      EXPECT_EQ(*proof.find("size"), Value(size));
      const json::Array& leaves = *proof.find("leaves")->as_array();
      for (const Value& leaf : leaves) {
        EXPECT_EQ(root_from(leaf, size), root) << query;
        const std::string& shown = *leaf.find("address")->as_string();
        EXPECT_EQ(*leaf.find("value"), testing::account_json(*state.accounts.find(shown)));
        EXPECT_EQ(*leaf.find("index"),
                  Value(std::lower_bound(addresses.begin(), addresses.end(), shown) - addresses.begin()));
      }
      // An empty tree has no leaf to show, but the answer still names the address and a size of 0.
      if (size == 0) {
        EXPECT_TRUE(leaves.empty());
        continue;
      }
      // The position of the first account not below the query, equal to size when all are below
      // it.
      const auto p =
          static_cast<std::size_t>(std::lower_bound(addresses.begin(), addresses.end(), query) - addresses.begin());
      std::vector<std::size_t> expected;
      if (p < size && addresses[p] == query) {
        expected = {p};
        ++kinds[0];
      } else if (p == 0) {
        expected = {0};
        ++kinds[2];
      } else if (p == size) {
        expected = {size - 1};
        ++kinds[3];
      } else {
        // Absence is shown by two neighbours: their indices differ by one, so there is no place
        // for the query between them. At either end a single leaf is enough, the first or the
        // last.
        expected = {p - 1, p};
        ++kinds[1];
      }
      ASSERT_EQ(leaves.size(), expected.size()) << query;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(*leaves[i].find("address"), Value(addresses[expected[i]])) << query;
      }
    }
    // Guards against a run that asks only one kind of query. A gap needs two accounts, hence the
    // separate condition for sizes above 1.
    if (size > 0) {
      EXPECT_GT(kinds[0], 0u);
      EXPECT_GT(kinds[2], 0u);
      EXPECT_GT(kinds[3], 0u);
    }
    if (size > 1) {
      EXPECT_GT(kinds[1], 0u);
    }
  }
}

}  // namespace
}  // namespace veloran::light
