/*
 * Tests signed contact records: which addresses count as public, the order in which learn refuses
 * a record, how a stored record is replaced or evicted, and the text form read from and written to
 * the contacts file. record() builds and signs a valid record, and with() then changes one member,
 * so the error a row expects names the check that caught the change. The time is passed in as the
 * constant now, which lets the tests hit age limits to the second. A Contacts object lives within
 * one test or one table row, so tests can run in any order.
 */
#include "peers/discovery/contacts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/base64.h"
#include "lib/message.h"
#include "support.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::peers::discovery {
namespace {

using veloran::testing::hex_id;
using veloran::testing::outcome;
using veloran::testing::test_key;

const std::string chain = testing::test_chain();
constexpr std::uint64_t now = 1'800'000'000;

// A contact record signed by the key (addresses are data only: nothing is dialed here).
json::Value record(const crypto::Key& key, std::uint64_t time, std::string address = "203.0.114.7:30444") {
  json::Value out = json::Object{
      {"chain", chain}, {"public", crypto::b64(key.public_key())}, {"address", std::move(address)}, {"time", time}};
  // The argument is worked out before set runs, so the signature covers the four members above and
  // not itself.
  out.as_object()->set("signature", *key.sign64(message("peer-contact", out)));
  return out;
}

// Takes the value as a copy, so the caller's record stays as it was. The signature is not renewed:
// a changed record carries one made for the old content.
json::Value with(json::Value value, const std::string& key, json::Value member) {
  value.as_object()->set(key, std::move(member));
  return value;
}

TEST(Public, ReservedRangesAndTheirEdges) {
  using platform::ipv4;
  struct Row {
    platform::Ipv4 address;
    bool is;
  };
  const std::vector<Row> rows = {
      {ipv4(100, 64, 0, 1), false},  {ipv4(100, 128, 0, 1), true},  {ipv4(192, 0, 2, 7), false},
      {ipv4(192, 0, 3, 7), true},    {ipv4(198, 19, 255, 255), false}, {ipv4(198, 20, 0, 0), true},
      {ipv4(0, 1, 1, 1), false},     {ipv4(10, 9, 9, 9), false},    {ipv4(127, 0, 0, 1), false},
      {ipv4(169, 254, 1, 1), false}, {ipv4(172, 15, 255, 255), true}, {ipv4(172, 16, 0, 0), false},
      {ipv4(172, 31, 255, 255), false}, {ipv4(172, 32, 0, 0), true}, {ipv4(192, 0, 0, 9), false},
      {ipv4(192, 88, 99, 1), false}, {ipv4(192, 168, 0, 1), false}, {ipv4(198, 51, 100, 1), false},
      {ipv4(203, 0, 113, 1), false}, {ipv4(223, 255, 255, 255), true}, {ipv4(224, 0, 0, 0), false},
      {ipv4(255, 255, 255, 255), false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_public(row.address), row.is) << platform::to_text(row.address);
}

TEST(Learn, ChecksInOrder) {
  const crypto::Key& own = *test_key(0);
  const crypto::Key& other = *test_key(1);
  const json::Value good = record(other, now);
  json::Value unsigned_record = good;
  unsigned_record.as_object()->erase("signature");
  struct Row {
    std::string name;
    json::Value record;
    std::string expected;
  };
  // The accepted time runs from now - 86399 to now + 120, and one second beyond either end is
  // refused. Those rows are signed afresh by record(), so nothing but the time can fail. The rows
  // made by with() have a stale signature yet report the chain, address or key error, which fixes
  // the signature check after those.
  const std::vector<Row> rows = {
      {"not an object", json::Array{}, "expected object"},
      {"missing signature", unsigned_record, "unexpected fields"},
      {"other chain", with(good, "chain", hex_id('d')), "wrong chain or expired"},
      {"time as a text", with(good, "time", "1"), "wrong chain or expired"},
      {"121 s ahead", record(other, now + 121), "wrong chain or expired"},
      {"120 s ahead", record(other, now + 120), "ok"},
      {"a day old", record(other, now - 86400), "wrong chain or expired"},
      {"a day old less a second", record(other, now - 86399), "ok"},
      {"address not a text", with(good, "address", 5), "address"},
      {"private address", with(good, "address", "10.1.1.1:30444"), "public IPv4 address"},
      {"host name", with(good, "address", "node.example:30444"), "invalid IPv4 address"},
      {"key not a text", with(good, "public", 5), "contact key"},
      {"key not base64", with(good, "public", "AAAA"), "encoding"},
      {"own record", record(own, now), "self"},
      {"signature not a text", with(good, "signature", 5), "signature"},
      {"signature of another record", with(good, "time", now - 1), "signature"},
  };
  for (const Row& row : rows) {
    // A new store for each row: the rows accepted as "ok" would otherwise stay in it, and a later
    // row from the same key could be compared with them by time.
    Contacts contacts;
    std::string id;
    EXPECT_EQ(outcome(contacts.learn(row.record, chain, own.address(), {}, now, id)), row.expected) << row.name;
  }
}

TEST(Learn, NewerReplacesEqualIsIgnoredUnchecked) {
  const crypto::Key& other = *test_key(1);
  Contacts contacts;
  std::string id;
  // The own identifier passed here is hex_id('0'), which differs from the signer's address, so the
  // record is not refused as "self". learn fills id with the signer's identifier.
  ASSERT_EQ(*contacts.learn(record(other, now - 10), chain, hex_id('0'), {}, now, id), Learnt::stored);
  EXPECT_EQ(id, other.address());
  // Same time and a broken signature: ignored before the signature is looked at.
  EXPECT_EQ(*contacts.learn(with(record(other, now - 10), "signature", "x"), chain, hex_id('0'), {}, now, id),
            Learnt::ignored);
  // A later time, now against now - 10, replaces the entry under the same identifier. The changed
  // address shows which of the two records is kept.
  ASSERT_EQ(*contacts.learn(record(other, now, "203.0.114.8:30444"), chain, hex_id('0'), {}, now, id),
            Learnt::stored);
  EXPECT_EQ(*contacts.records.at(id).find("address"), json::Value("203.0.114.8:30444"));
}

TEST(Learn, SixtyFifthNodeEvictsOnlyAnInactiveOne) {
  const crypto::Key& newcomer = *test_key(1);
  const json::Value fresh = record(newcomer, now);
  Contacts contacts;
  std::set<std::string> active;
  // Fills the store to its limit with 64 distinct identifiers by writing i as two hex digits at
  // the front: i = 17 gives "11", i = 63 gives "3f". The same record serves for all of them, since
  // only the keys matter to this test.
  for (int i = 0; i < 64; ++i) {
    std::string id = hex_id('a');
    id[0] = "0123456789abcdef"[i / 16];
    id[1] = "0123456789abcdef"[i % 16];
    contacts.records.emplace(id, fresh);
    active.insert(id);
  }
  std::string id;
  // With all 64 entries active there is nothing to evict, so a valid newcomer is dropped without
  // an error and the size stays 64.
  EXPECT_EQ(*contacts.learn(fresh, chain, hex_id('0'), active, now, id), Learnt::dropped);
  EXPECT_EQ(contacts.records.size(), 64u);
  // Copied rather than referenced, because the entry that owns this key is erased by the next
  // learn and the string is still needed to look for it.
  const std::string inactive = std::next(contacts.records.begin(), 5)->first;
  active.erase(inactive);
  EXPECT_EQ(*contacts.learn(fresh, chain, hex_id('0'), active, now, id), Learnt::stored);
  EXPECT_EQ(contacts.records.count(inactive), 0u);
  EXPECT_EQ(contacts.records.count(newcomer.address()), 1u);
}

TEST(ContactsFile, ReadsAtMost64RecordsWithinTheBound) {
  // Builds an array of n empty objects: n = 2 gives "[{},{}]". Empty objects are accepted, so
  // reading checks the shape and the count and leaves the content of the records to others.
  const auto many = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]";
  };
  struct Row {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The oversize text is spaces alone, not valid JSON, so its error shows that the length is
  // checked before parsing. The last row is two characters plus file_limit - 2 spaces, exactly
  // file_limit.
  const std::vector<Row> rows = {
      {"64 elements", many(64), "ok"},
      {"65 elements", many(65), "contacts"},
      {"object", "{}", "contacts"},
      {"over the bound", std::string(file_limit + 1, ' '), "oversize"},
      {"at the bound", "[]" + std::string(file_limit - 2, ' '), "ok"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(read_file_text(row.text)), row.expected) << row.name;
  }
  EXPECT_FALSE(read_file_text("[{}").ok()) << "truncated";
}

TEST(ContactsFile, WritesFreshActiveRecordsInOrder) {
  Contacts contacts;
  // 90000 s is past the limit of 86400 s, so this record is too old to be written even though its
  // identifier is active below.
  const json::Value old = record(*test_key(1), now - 90000);
  const json::Value current = record(*test_key(2), now);
  contacts.records = {{hex_id('1'), current}, {hex_id('2'), old}, {hex_id('3'), current}};
  EXPECT_EQ(contacts.file_text({}, now), "[]");
  // Identifier 1 is active and fresh, 2 is active but old, 3 is fresh but not active. A record
  // needs both to be written, so one comes back.
  const Result<json::Array> back = read_file_text(contacts.file_text({hex_id('1'), hex_id('2')}, now));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, json::Array{current});
}

}  // namespace
}  // namespace veloran::peers::discovery
