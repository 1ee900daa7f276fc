/*
 * Pins the outcome of the structural checks on JSON values and frame text, including which reason
 * is reported when an input has several defects. After the first test, the checks run over tables
 * whose rows carry a name that is printed on failure. The vote and record rows are mostly a valid
 * sample with one or two edits. Reordering the checks inside a function can therefore fail a row
 * even if each check still works alone.
 */
#include "wire/shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "samples.h"

namespace veloran::wire {
namespace {

using samples::Case;
using samples::hex_id;
using samples::outcome;
using samples::with;
using samples::without;

TEST(Fields, RequiresExactlyTheNamedMembers) {
  const json::Value two = json::Object{{"a", 1}, {"b", 2}};
  EXPECT_EQ(outcome(fields(two, {"b", "a"})), "ok");
  EXPECT_EQ(outcome(fields(json::Object{}, {})), "ok");
  EXPECT_EQ(outcome(fields(two, {"a"})), "unexpected fields");
  EXPECT_EQ(outcome(fields(two, {"a", "b", "c"})), "unexpected fields");
  // Two names against two members: comparing counts alone would accept this, so the names
  // themselves must be matched.
  EXPECT_EQ(outcome(fields(two, {"a", "c"})), "unexpected fields");
  // The type is decided before the members, so an empty array does not pass for an empty object.
  EXPECT_EQ(outcome(fields(json::Array{}, {})), "expected object");
  EXPECT_EQ(outcome(fields("a", {"a"})), "expected object");
}

TEST(Voters, ChecksTheListButNotItsValues) {
  // The short key is an accepted identifier less its first character. The upper-case key has 128
  // characters and sits beside an accepted key, so one bad key is enough to reject the list. A
  // number and a null pass as values because only keys are examined.
  const std::vector<Case> rows = {
      {"not an object", json::Array{}, "missing votes"},
      {"null", nullptr, "missing votes"},
      {"empty", json::Object{}, "empty votes"},
      {"short key", json::Object{{hex_id('a').substr(1), "x"}}, "identifier"},
      {"upper-case key", json::Object{{hex_id('a'), "x"}, {std::string(128, 'A'), "x"}}, "identifier"},
      {"values unchecked", json::Object{{hex_id('a'), 1}, {hex_id('b'), nullptr}}, "ok"},
  };
  for (const Case& row : rows) EXPECT_EQ(outcome(voters(row.value)), row.expected) << row.name;
  const json::Value list = json::Object{{hex_id('a'), "x"}};
  Result<const json::Object*> got = voters(list);
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(got.ok());
  // Compares addresses, not contents: voters hands back a pointer into its argument, so the
  // argument must outlive the result.
  EXPECT_EQ(*got, list.as_object());
}

TEST(CheckVote, Table) {
  const json::Value vote = samples::vote();
  // Rows with two defects fix the order: member set, round, kind, height, then voter ahead of
  // parent. For example, round -1 with kind "timeout" must report "round". Limits are tested on
  // both sides: round 2147483647 passes and 2147483648 is "round limit", while height runs from 1
  // to 1000000000000000. A height of 0 is "invalid vote", but -7 is "vote height", the same reason
  // as for a text.
  const std::vector<Case> rows = {
      {"valid", vote, "ok"},
      {"commit", with(vote, {"kind"}, "commit"), "ok"},
      {"not an object", json::Array{vote}, "expected object"},
      {"eighth member, before any member is read",
       with(with(vote, {"round"}, "x"), {"extra"}, 1), "unexpected fields"},
      {"missing signature", without(vote, {"signature"}), "unexpected fields"},
      {"round at limit", with(vote, {"round"}, 2147483647), "ok"},
      {"round over limit", with(vote, {"round"}, 2147483648), "round limit"},
      {"round negative", with(vote, {"round"}, -1), "round"},
      {"round a text", with(vote, {"round"}, "3"), "round"},
      {"round before kind", with(with(vote, {"round"}, -1), {"kind"}, "timeout"), "round"},
      {"kind timeout", with(vote, {"kind"}, "timeout"), "invalid vote"},
      {"kind not a text", with(vote, {"kind"}, 1), "invalid vote"},
      {"kind before height", with(with(vote, {"kind"}, "Prepare"), {"height"}, "7"), "invalid vote"},
      {"height a text", with(vote, {"height"}, "7"), "vote height"},
      {"height negative", with(vote, {"height"}, -7), "vote height"},
      {"height zero", with(vote, {"height"}, 0), "invalid vote"},
      {"height at limit", with(vote, {"height"}, 1000000000000000), "ok"},
      {"height over limit", with(vote, {"height"}, 1000000000000001), "invalid vote"},
      {"voter not a text", with(vote, {"voter"}, 5), "vote identifier"},
      {"parent not an identifier", with(vote, {"parent"}, "abc"), "identifier"},
      {"value not a text", with(vote, {"value"}, nullptr), "vote identifier"},
      {"voter before parent",
       with(with(vote, {"voter"}, std::string(128, 'g')), {"parent"}, 5), "identifier"},
      {"signature not examined", with(vote, {"signature"}, 5), "ok"},
  };
  for (const Case& row : rows) EXPECT_EQ(outcome(check_vote(row.value)), row.expected) << row.name;
}

TEST(CheckRecord, Table) {
  // Voter 'a' prepares without committing, which leaves room to test the subset rule: adding 'a'
  // to commit still passes, while adding 'c', who never prepared, gives "missing prepare". The
  // replacement signatures are just "x", as their content is not examined. An empty block is
  // accepted too, because the check only needs it to be an object.
  const json::Value record = samples::record({'a', 'b'}, {'b'});
  const std::vector<Case> rows = {
      {"valid", record, "ok"},
      {"not an object", "record", "expected object"},
      {"extra member", with(record, {"height"}, 1), "unexpected fields"},
      {"missing commit", without(record, {"commit"}), "unexpected fields"},
      {"round over limit", with(record, {"round"}, 2147483648), "round limit"},
      {"round negative", with(record, {"round"}, -1), "round"},
      {"round before block", with(with(record, {"round"}, -1), {"block"}, 1), "round"},
      {"block an array", with(record, {"block"}, json::Array{}), "invalid block"},
      {"empty block", with(record, {"block"}, json::Object{}), "ok"},
      {"prepare not an object", with(record, {"prepare"}, "x"), "missing votes"},
      {"empty prepare", with(record, {"prepare"}, json::Object{}), "empty votes"},
      {"prepare before commit",
       with(with(record, {"prepare"}, json::Object{}), {"commit"}, "x"), "empty votes"},
      {"empty commit", with(record, {"commit"}, json::Object{}), "empty votes"},
      {"commit key not an identifier", with(record, {"commit", "b"}, "x"), "identifier"},
      {"commit voter missing from prepare", with(record, {"commit", hex_id('c')}, "x"), "missing prepare"},
      {"all prepare voters commit", with(record, {"commit", hex_id('a')}, "x"), "ok"},
  };
  for (const Case& row : rows) EXPECT_EQ(outcome(check_record(row.value)), row.expected) << row.name;
}

TEST(Shape, CountsCommasAndOpeningBracketsAnywhere) {
  struct Row {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The three counted characters share one total: 33333 + 33333 + 33334 reaches 100000 and is
  // refused, while 99999 passes. The quoted row shows that the text is scanned without regard to
  // JSON strings.
  const std::vector<Row> rows = {
      {"99999 commas", std::string(99999, ','), "ok"},
      {"100000 mixed", std::string(33333, ',') + std::string(33333, '[') + std::string(33334, '{'), "frame shape"},
      {"inside a string", "\"" + std::string(100000, '{') + "\"", "frame shape"},
      {"closing brackets and colons are free", std::string(100000, ']') + std::string(100000, ':'), "ok"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(shape(row.text)), row.expected) << row.name;
}

}  // namespace
}  // namespace veloran::wire
