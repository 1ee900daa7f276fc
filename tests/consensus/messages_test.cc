/*
 * Pins the consensus message layer from the outside: parsing of kinds, rounds and identifiers, the
 * fields of a fresh checkpoint, and the exact bytes a node signs and verifies. Most cases are
 * table rows that pair an input with the text outcome() gives, "ok" for success or the error
 * message, so rewording an error breaks them. The Statements fixture writes the expected bytes by
 * hand, which lets a change in the engine's serialisation show up instead of being mirrored. Its
 * tests then go from layout, through missing parts, to real signatures and the order of verify's
 * checks. Tests share no mutable state, as they build their own states, clocks and nodes.
 */
#include "consensus/messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "lib/clock.h"
#include "lib/json/canonical.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::consensus {
namespace {

using json::Array;
using json::Object;
using json::Value;
using protocol::Generation;
using veloran::testing::hex_id;
using veloran::testing::outcome;

TEST(Kind, ParsesTheFourNamesInKeyOrder) {
  // The numbers are pinned as well as the names, so reordering the enumerators fails here even if
  // parsing still works.
  EXPECT_EQ(Kind::proposal, 0);
  EXPECT_EQ(Kind::prepare, 1);
  EXPECT_EQ(Kind::commit, 2);
  EXPECT_EQ(Kind::timeout, 3);
  for (Kind kind : {Kind::proposal, Kind::prepare, Kind::commit, Kind::timeout}) {
    Result<Kind> parsed = Kind::parse(Value(kind.name()));
    ASSERT_TRUE(parsed.ok()) << kind.name();
    EXPECT_EQ(*parsed, kind);
  }
  // Names match by exact case, a number is no substitute even when it equals an enumerator (1 is
  // prepare), and a valid name wrapped in an array is still refused.
  for (const Value& bad : {Value("Proposal"), Value("vote"), Value(1), Value(), Value(Array{"prepare"})}) {
    EXPECT_EQ(outcome(Kind::parse(bad)), "unknown ballot kind");
  }
}

TEST(MessageFields, RoundsIdentifiersAndKeySets) {
  EXPECT_EQ(*round_number(Value(0)), 0u);
  // The largest round is 2^31 - 1. One more, 2147483648, is refused below although it would fit an
  // unsigned 32-bit integer.
  EXPECT_EQ(*round_number(Value(2147483647)), 2147483647u);
  for (const Value& bad : {Value(2147483648), Value(-1), Value("1"), Value()}) {
    EXPECT_EQ(outcome(round_number(bad)), "round");
  }

  EXPECT_EQ(*id(Value(hex_id('a'))), hex_id('a'));
  // In turn: upper case hex, one character too short, a letter beyond f, and a value that is not a
  // string.
  for (const Value& bad : {Value(hex_id('A')), Value(hex_id('a').substr(1)), Value(hex_id('g')), Value(7)}) {
    EXPECT_EQ(outcome(id(bad)), "identifier");
  }

  struct Row {
    Value message;
    // An initializer_list only points at its elements. Brace-initialising the local array keeps
    // them alive as long as rows; moving the rows into a std::vector would leave these lists
    // dangling.
    std::initializer_list<std::string_view> keys;
    const char* expected;
  };
  const Row rows[] = {
      {Object{}, {}, "ok"},
      {Object{{"a", 1}}, {}, "unexpected fields"},
      {Array{}, {}, "message must be an object"},
      {Value(), {"a"}, "message must be an object"},
      {Object{{"a", 1}, {"b", 2}}, {"a", "b"}, "ok"},
      {Object{{"a", 1}}, {"a", "b"}, "unexpected fields"},
      {Object{{"a", 1}, {"c", 2}}, {"a", "b"}, "unexpected fields"},
      {Object{{"a", 1}, {"b", 2}, {"c", 3}}, {"a", "b"}, "unexpected fields"},
  };
  // The key set must match exactly, with nothing missing and nothing extra. The {a, c} row against
  // {a, b} has the right count, so comparing sizes would not be enough. A non-object is reported
  // as such before its keys matter.
  for (const Row& row : rows) EXPECT_EQ(outcome(fields(row.message, row.keys)), row.expected) << canonical(row.message);
}

TEST(Checkpoint, KeySetsFollowTheGenerationClasses) {
  const std::vector<std::string> base = {"chain", "height", "lock", "owner",   "parent",
                                         "proposal", "round", "signed", "timeouts", "valid"};
  // The three features arrive in steps: recovery from v4, presence from v5, payloads from v9.
  // Unknown behaves like v1 to v3 here.
  struct Row {
    Generation generation;
    bool recovery, presence, payloads;
  };
  const Row rows[] = {
      {Generation::unknown, false, false, false}, {Generation::v1, false, false, false},
      {Generation::v2, false, false, false},      {Generation::v3, false, false, false},
      {Generation::v4, true, false, false},       {Generation::v5, true, true, false},
      {Generation::v6, true, true, false},        {Generation::v7, true, true, false},
      {Generation::v8, true, true, false},        {Generation::v9, true, true, true},
      {Generation::v10, true, true, true},
  };
  for (const Row& row : rows) {
    const protocol::State state = testing::staked_state(row.generation, {{'a', 1}});
    const std::string name(rules(row.generation).name);
    EXPECT_EQ(timed(state), row.recovery) << name;
    EXPECT_EQ(payload_mode(state), row.payloads) << name;
    const Value fresh = checkpoint(state, hex_id('d'));
    // Starts from the ten common keys: v3 stays at ten, v4 has eleven, v5 and later have twelve.
    // Payload mode adds no key, so v9 expects the same set as v8. Comparing whole sets catches a
    // stray key as well as a lost one.
    std::set<std::string> expected(base.begin(), base.end());
    if (row.recovery) expected.insert("recovery");
    if (row.presence) expected.insert("presence");
    std::set<std::string> keys;
    for (const auto& [key, value] : *fresh.as_object()) keys.insert(key);
    EXPECT_EQ(keys, expected) << name;
  }

  const protocol::State state = testing::staked_state(Generation::v5, {{'a', 1}});
  // Checks the values too, since the loop above looks only at key names. Null and an empty object
  // are different values here: lock, valid, proposal and recovery start as null, while timeouts,
  // signed and presence start as empty objects.
  EXPECT_EQ(checkpoint(state, hex_id('d')),
            Value(Object{{"chain", state.chain}, {"owner", hex_id('d')}, {"height", 4}, {"parent", state.tip},
                         {"round", 0}, {"timeouts", Object{}}, {"lock", nullptr}, {"valid", nullptr},
                         {"signed", Object{}}, {"proposal", nullptr}, {"recovery", nullptr},
                         {"presence", Object{}}}));
}

// The bytes each kind signs, spelt out per generation, and real signatures over them.
class Statements : public ::testing::Test {
 protected:
  // Tail items are pasted in as raw JSON, so callers quote strings themselves and pass numbers
  // bare. A tail of {"3", quoted(voter)} ends the array with ,3,"<voter>"] and no spaces.
  static std::string array_text(const protocol::State& state, std::initializer_list<std::string> tail) {
    std::string text = "[\"" + state.chain + "\",0,5,\"" + state.tip + "\"";
    for (const std::string& item : tail) text += "," + item;
    return text + "]";
  }
  // Adds quotes without escaping, so it suits only text free of quotes, backslashes and control
  // characters.
  static std::string quoted(const std::string& text) { return "\"" + text + "\""; }
  // A single NUL byte separates domain and JSON. It is built with std::string(1, '\0') because
  // appending the literal "\0" as a C string would add nothing.
  static std::string signing_message(const std::string& domain, const std::string& json) {
    return "ZT/mesh/1/" + domain + std::string(1, '\0') + json;
  }
};

TEST_F(Statements, BytesPerGenerationAndKind) {
  struct Row {
    Generation generation;
    const char* suffix;  // of proposal and timeout domains
    // Prepare and commit share this tag; the kind name inside the array is what tells their bytes
    // apart. v3 reuses the domains of v2.
    const char* vote_tag;
  };
  const Row rows[] = {
      {Generation::v1, "", "vote"},          {Generation::v2, "-v2", "vote-v2"}, {Generation::v3, "-v2", "vote-v2"},
      {Generation::v4, "-v4", "vote-v4"},    {Generation::v5, "-v5", "vote-v5"}, {Generation::v6, "-v6", "vote-v6"},
      {Generation::v7, "-v7", "vote-v7"},    {Generation::v8, "-v8", "vote-v8"}, {Generation::v9, "-v9", "vote-v9"},
      {Generation::v10, "-v10", "vote-v10"},
  };
  SimulatedClock time(testing::start_time);
  const std::string value = testing::block_id(1);
  for (const Row& row : rows) {
    testing::Node node(testing::keyed_state(row.generation), 0, time.clock());
    const Consensus& engine = node.engine;
    const protocol::State& state = engine.state();
    const std::string voter = engine.own();
    const std::string name(rules(row.generation).name);
    // The round must be the same 3 that the statements below use, because the leader of that round
    // becomes part of the vote bytes.
    const std::string leader = *state.leader(3);

    EXPECT_EQ(*engine.statement(Kind::timeout, 3, voter, std::nullopt, std::nullopt),
              signing_message(std::string("timeout") + row.suffix, array_text(state, {"3", quoted(voter)})))
        << name;
    EXPECT_EQ(*engine.statement(Kind::proposal, 3, voter, value, -1),
              signing_message(std::string("proposal") + row.suffix,
                              array_text(state, {"3", quoted(voter), quoted(value), "-1"})))
        << name;
    for (Kind kind : {Kind::prepare, Kind::commit}) {
      std::string tail_leader = row.generation == Generation::v1 ? "" : "," + quoted(leader);
      // Votes put value, kind and voter before the round, whereas proposals and timeouts put the
      // round first.
      std::string expected = array_text(state, {quoted(value), quoted(std::string(kind.name())), quoted(voter), "3"});
      // Inserts just before the closing bracket, turning ...,3] into ...,3,"<leader>"]. For v1 the
      // inserted text is empty and the array stays as it was.
      expected.insert(expected.size() - 1, tail_leader);
      EXPECT_EQ(*engine.statement(kind, 3, voter, value, std::nullopt), signing_message(row.vote_tag, expected))
          << name << " " << kind.name();
    }
  }
}

TEST_F(Statements, MissingPartsAndUnknownGeneration) {
  SimulatedClock time(testing::start_time);
  testing::Node node(testing::keyed_state(Generation::v6), 0, time.clock());
  const Consensus& engine = node.engine;
  const std::string voter = engine.own();
  EXPECT_EQ(outcome(engine.statement(Kind::prepare, 1, voter, std::nullopt, std::nullopt)), "vote value");
  // A valid round of 0 does not make up for the absent value of a vote.
  EXPECT_EQ(outcome(engine.statement(Kind::commit, 1, voter, std::nullopt, 0)), "vote value");
  EXPECT_EQ(outcome(engine.statement(Kind::proposal, 1, voter, std::nullopt, 0)), "proposal value");
  EXPECT_EQ(outcome(engine.statement(Kind::proposal, 1, voter, hex_id('a'), std::nullopt)), "proposal round");

  testing::Node unknown(testing::keyed_state(Generation::unknown), 0, time.clock());
  // These calls supply the parts their kind needs, which leaves the generation as the reason for
  // the error.
  EXPECT_EQ(outcome(unknown.engine.statement(Kind::timeout, 1, voter, std::nullopt, std::nullopt)),
            "unknown signature domain");
  EXPECT_EQ(outcome(unknown.engine.statement(Kind::proposal, 1, voter, hex_id('a'), 0)), "unknown signature domain");
}

// One real signature per kind in the two layouts (with and without the leader), each
// verified by the engine and refused where its bytes differ.
TEST_F(Statements, RealSignaturesVerifyOnlyOverTheirOwnBytes) {
  SimulatedClock time(testing::start_time);
  const std::string value = testing::block_id(2);
  for (Generation generation : {Generation::v1, Generation::v10}) {
    testing::Node node(testing::keyed_state(generation), 1, time.clock());
    const Consensus& engine = node.engine;
    const std::string voter = engine.own();
    const std::string name(rules(generation).name);
    struct Case {
      Kind kind;
      std::optional<std::string> value;
      std::optional<std::int64_t> valid;
    };
    const Case cases[] = {{Kind::proposal, value, -1}, {Kind::prepare, value, std::nullopt},
                          {Kind::commit, value, std::nullopt}, {Kind::timeout, std::nullopt, std::nullopt}};
    std::vector<std::pair<std::size_t, std::string>> to_sign;
    // The 1 matches the index given to Node above, so the signing key belongs to voter. The order
    // of cases carries over to signatures: index 0 is the proposal and index 3 the timeout, as
    // used further down.
    for (const Case& c : cases) to_sign.emplace_back(1, *engine.statement(c.kind, 7, voter, c.value, c.valid));
    const std::vector<std::string> signatures = testing::sign_all(to_sign);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const Value signature(signatures[i]);
      const std::string what = name + " " + std::string(c.kind.name());
      EXPECT_EQ(outcome(engine.verify(c.kind, 7, voter, c.value, signature, c.valid)), "ok") << what;
      EXPECT_NE(outcome(engine.verify(c.kind, 8, voter, c.value, signature, c.valid)), "ok") << what;
      const Kind other = c.kind == Kind::commit ? Kind::prepare : Kind::commit;
      // Passes the outer value rather than c.value. The timeout case has none, and a commit
      // without a value would be refused before its signature was compared.
      EXPECT_NE(outcome(engine.verify(other, 7, voter, value, signature, std::nullopt)), "ok") << what;
    }
    // The proposal's valid round is the eighth element: -1 and 0 are different bytes.
    EXPECT_NE(outcome(engine.verify(Kind::proposal, 7, voter, value, Value(signatures[0]), 0)), "ok") << name;

    // The same timeout bytes under another generation carry another domain.
    const protocol::Generation other = generation == Generation::v1 ? Generation::v2 : Generation::v9;
    // The other generation needs a different timeout suffix. v1 against v2 and v10 against v9
    // qualify; v2 against v3 would not, since both use -v2.
    testing::Node elsewhere(testing::keyed_state(other), 1, time.clock());
    EXPECT_NE(outcome(elsewhere.engine.verify(Kind::timeout, 7, voter, std::nullopt, Value(signatures[3]), std::nullopt)),
              "ok")
        << name;
  }
}

TEST_F(Statements, VerifyChecksTheVoterFirst) {
  SimulatedClock time(testing::start_time);
  testing::Node node(testing::keyed_state(Generation::v7), 0, time.clock());
  const Consensus& engine = node.engine;
  const std::string voter = engine.own();
  struct Row {
    Kind kind;
    std::string voter;
    Value signature;
    std::optional<std::string> value;
    const char* expected;
  };
  // Rows combine faults to show which is reported first. An unknown voter wins over a non-string
  // signature and a missing value, and a missing value wins over the malformed signature "x".
  // "encoding" appears only once the statement can be built.
  const Row rows[] = {
      {Kind::prepare, hex_id('9'), Value(5), std::nullopt, "not an active voter"},
      {Kind::timeout, hex_id('9'), Value("x"), std::nullopt, "not an active voter"},
      {Kind::prepare, voter, Value(5), hex_id('a'), "signature"},
      {Kind::commit, voter, Value("x"), std::nullopt, "vote value"},
      {Kind::proposal, voter, Value("x"), hex_id('a'), "proposal round"},
      {Kind::timeout, voter, Value("x"), std::nullopt, "encoding"},
  };
  for (const Row& row : rows) {
    // The valid round is nullopt for all rows, which is what makes the proposal row fail with
    // "proposal round".
    EXPECT_EQ(outcome(engine.verify(row.kind, 1, row.voter, row.value, row.signature, std::nullopt)), row.expected)
        << row.kind.name() << " " << row.expected;
  }
}

}  // namespace
}  // namespace veloran::consensus
