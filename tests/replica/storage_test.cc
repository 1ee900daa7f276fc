// The node's ledger: construction and replay, commit, the stored records and their
// encodings, and ledgers refused at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ledger_fixture.h"
#include "lib/json/canonical.h"
#include "replica/fixture.h"
#include "replica/ledger.h"
#include "support/outcome.h"
#include "wire/record.h"

namespace veloran::replica {
namespace {

using json::Object;
using json::Value;
using protocol::Generation;
using testing::Single;
using veloran::testing::outcome;
using veloran::testing::TempDir;

// What a restart must rebuild: the state, the pool in order and the index.
auto rebuilt(const Node& node) {
  return std::make_tuple(node.state, testing::pool_entries(node), node.index.last_votes, node.index.last_signers,
                         node.index.follow_up, node.index.light.changes, node.index.light.history,
                         node.index.light.payments);
}

std::string raw_of(sqlite::Database& ledger, std::uint64_t height) {
  sqlite::Statement select =
      *ledger.prepare("SELECT raw FROM blocks WHERE h=?", {static_cast<std::int64_t>(height)});
  EXPECT_TRUE(select.row().ok());
  return *select.blob(0);
}

TEST(NodeLedger, EncodingFollowsTheGenerationBeforeTheBlock) {
  Single single;
  Node& node = *single.node;
  const std::vector<Value> records = testing::upgrades(8);
  ::testing::internal::CaptureStdout();
  for (const Value& record : records) testing::commit(node, record);
  const std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(node.state.protocol, Generation::v10);
  EXPECT_EQ(node.state.height, 8u);

  // Blocks 1 to 6 were committed before "ZT-mesh-v8" (the sixth one enters it): JSON
  // text; from then on frames. Both read back as they were certified.
  for (std::uint64_t height = 1; height <= 8; ++height) {
    const std::string raw = raw_of(node.ledger, height);
    EXPECT_EQ(raw.substr(0, 4) == "ZT8R", height >= 7) << height;
    if (height <= 6) {
      EXPECT_EQ(raw, canonical(records[height - 1])) << height;
    }
    EXPECT_EQ(node.record(height).value(), records[height - 1]) << height;
  }
  EXPECT_EQ(outcome(node.record(0)), "missing");
  EXPECT_EQ(outcome(node.record(9)), "missing");
  std::vector<std::string> each;
  for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
    each.push_back(lines.substr(at, end - at));
  }
  ASSERT_EQ(each.size(), 8u);
  EXPECT_EQ(each[5].substr(0, 39), "ZT-mesh-v8 block=6 round=0 epoch=0 tip=") << "the new generation's name";
  EXPECT_EQ(each.back(), "ZT-mesh-v10 block=8 round=0 epoch=0 tip=" + node.state.tip.substr(0, 16));

  // The branch engine exists from the first commit under the leak rules and comes back
  // with a restart; the restart rebuilds everything from the rows.
  EXPECT_TRUE(node.branches);
  const auto before = rebuilt(node);
  single.restart();
  EXPECT_TRUE(single.node->branches);
  EXPECT_EQ(rebuilt(*single.node), before);
}

// The record's round and commit votes are checked before anything is written, so a
// commit refused by them leaves no row, and a restart finds the node where it was.
TEST(NodeLedger, ACommitRefusedByItsChecksWritesNothing) {
  Single single;
  const Value record = testing::upgrades(1)[0];
  const auto with = [&](const char* key, std::optional<Value> value) {
    Value changed = record;
    if (value) {
      changed.as_object()->set(key, *value);
    } else {
      changed.as_object()->erase(key);
    }
    return changed;
  };
  struct Row {
    std::string name;
    Value record;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a negative round", with("round", Value(-1)), "round"},
      {"a text round", with("round", Value("0")), "round"},
      {"commit votes in an array", with("commit", Value(json::Array{})), "commit"},
      {"no commit votes", with("commit", std::nullopt), "commit"},
  };
  for (const Row& row : rows) {
    Node& node = *single.node;
    protocol::State next = *node.state.accept(record, node.clock.now());
    EXPECT_EQ(outcome(node.commit(std::move(next), row.record)), row.expected) << row.name;
    EXPECT_TRUE(node.ledger.autocommit()) << row.name;
    EXPECT_EQ(outcome(read_block(node.ledger, 1, node.state.frame_budget)), "no rows") << row.name;
    single.restart();
    EXPECT_EQ(single.node->state.height, 0u) << row.name;
  }
}

TEST(NodeLedger, BranchEngineFromTheFirstLeakGeneration) {
  Single single;
  const std::vector<Value> records = testing::upgrades(3);
  testing::commit(*single.node, records[0]);
  testing::commit(*single.node, records[1]);
  EXPECT_FALSE(single.node->branches) << "ZT-mesh-v4";
  testing::commit(*single.node, records[2]);
  EXPECT_TRUE(single.node->branches) << "ZT-mesh-v5";
}

TEST(NodeLedger, GenesisAtMostAMinuteAhead) {
  TempDir root;
  testing::make_profile(root.file("node"), testing::founder_owner(0), testing::founder_identity(0));
  testing::Hub hub;
  for (const auto& [lead, expected] : {std::pair{60, "ok"}, std::pair{61, "future genesis"}}) {
    SimulatedClock time(testing::genesis_time - lead);
    EXPECT_EQ(outcome(testing::open_node(root.file("node"), testing::test_settings(), time.clock(), hub)), expected)
        << lead;
  }
}

// A clock set back below a stored block's time cannot vouch for it: the start fails.
TEST(NodeLedger, ClockSetBackRefusesTheLedger) {
  Single single;
  for (const Value& record : testing::upgrades(3)) testing::commit(*single.node, record);
  single.node.reset();
  SimulatedClock behind(testing::genesis_time + 3 - 61);
  const Result<Node> opened = testing::open_node(single.dir, single.settings, behind.clock(), single.hub);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "invalid ledger at 3");
  EXPECT_EQ(opened.error().reason(), "future");
}

TEST(NodeLedger, OwnerBoundToTheValidatorUntilStaking) {
  TempDir root;
  Single single;
  for (const Value& record : testing::upgrades(8)) testing::commit(*single.node, record);
  single.node.reset();
  const std::string other = root.file("other");
  testing::make_profile(other, testing::other_owner(0), testing::founder_identity(0));
  SimulatedClock time(testing::genesis_time + 100);
  EXPECT_EQ(outcome(testing::open_node(other, single.settings, time.clock(), single.hub)),
            "validator owner mismatch")
      << "at genesis";
  for (const char* file : {"ledger.sqlite", "rounds.sqlite"}) {
    std::filesystem::copy_file(single.dir + "/" + file, other + "/" + file,
                               std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_EQ(outcome(testing::open_node(other, single.settings, time.clock(), single.hub)), "ok") << "ZT-mesh-v10";
}

// A ledger of three blocks, damaged one way per row, and what the start says.
TEST(NodeLedger, DamagedLedgersAreRefused) {
  TempDir root;
  const std::string base = root.file("base");
  std::int64_t blocks_root = 0;
  {
    Single single;
    for (const Value& record : testing::upgrades(3)) testing::commit(*single.node, record);
    sqlite::Statement query = *single.node->ledger.prepare("SELECT rootpage FROM sqlite_schema WHERE name='blocks'");
    ASSERT_TRUE(query.row().ok());
    blocks_root = *query.integer(0);
    single.node.reset();
    std::filesystem::copy(single.dir, base, std::filesystem::copy_options::recursive);
  }
  const Value unfit = Object{{"payment", "short"}};
  const std::string oversize = std::string(operation_limit - 11, 'x');
  const auto pooled = [](const std::string& tx, const std::string& raw) {
    return [tx, raw](sqlite::Database& db) { ASSERT_TRUE(insert_pooled(db, tx, raw).ok()); };
  };
  // One base64 character in the middle of the first prepare signature of block 2.
  const auto edit_signature = [](sqlite::Database& db) {
    std::string raw = raw_of(db, 2);
    const std::size_t at = raw.find("\":\"", raw.find("\"prepare\":{")) + 3 + 1000;
    raw[at] = raw[at] == 'A' ? 'B' : 'A';
    ASSERT_TRUE(db.prepare("UPDATE blocks SET raw=? WHERE h=2", {sqlite::Blob{raw}})->run().ok());
  };
  const auto sql = [](std::string text) {
    return [text](sqlite::Database& db) {
      const Status done = db.execute(text);
      ASSERT_TRUE(done.ok()) << text << ": " << done.error().message();
    };
  };
  struct Row {
    std::string name;
    std::function<void(sqlite::Database&)> damage;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"a signature byte edited", edit_signature, "invalid ledger at 2"},
      {"a block stored one height up", sql("UPDATE blocks SET h = 4 WHERE h = 3"), "gap"},
      {"heights swapped", sql("UPDATE blocks SET h = 0 - h WHERE h IN (2, 3); UPDATE blocks SET h = 5 + h WHERE h < 0"),
       "invalid ledger at 2"},
      {"a block missing in between", sql("DELETE FROM blocks WHERE h = 2"), "invalid ledger at 3"},
      {"a negative height", sql("UPDATE blocks SET h = -1 WHERE h = 1"), "column type"},
      {"a pool row under another identifier", pooled(veloran::testing::hex_id('a'), canonical(unfit)), "pool id"},
      {"an oversize pool row", pooled(transaction_id(Value(oversize)), "\"" + oversize + "xxxxxxxxxx\""), "oversize"},
      {"a pooled operation that no longer fits", pooled(transaction_id(unfit), canonical(unfit)), "size"},
  };
  for (const Row& row : rows) {
    const std::string dir = root.file("copy");
    std::filesystem::remove_all(dir);
    std::filesystem::copy(base, dir, std::filesystem::copy_options::recursive);
    {
      sqlite::Database db = *sqlite::Database::open(dir + "/ledger.sqlite", "");
      row.damage(db);
    }
    testing::Hub hub;
    SimulatedClock time(testing::genesis_time + 100);
    const Result<Node> opened = testing::open_node(dir, testing::test_settings(), time.clock(), hub);
    ASSERT_FALSE(opened.ok()) << row.name;
    EXPECT_EQ(opened.error().message(), row.message) << row.name;
  }

  // A page of the blocks table overwritten while the ledger is closed.
  const std::string dir = root.file("pages");
  std::filesystem::copy(base, dir, std::filesystem::copy_options::recursive);
  {
    std::fstream file(dir + "/ledger.sqlite", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((blocks_root - 1) * 4096);
    file << std::string(4096, '\xff');
  }
  testing::Hub hub;
  SimulatedClock time(testing::genesis_time + 100);
  const Result<Node> opened = testing::open_node(dir, testing::test_settings(), time.clock(), hub);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "ledger integrity");
}

// A ledger of several replay windows: the votes and payments checked ahead stand for the
// checks of acceptance, and a bad vote or payment far into the ledger is still found at
// its height.
TEST(NodeLedger, LongLedgerReplaysAcrossWindows) {
  std::vector<Value> actions;
  for (int generation = 3; generation <= 10; ++generation) {
    actions.push_back(testing::upgrade(static_cast<Generation>(static_cast<int>(Generation::v2) + generation - 2)));
  }
  const std::size_t payer = testing::other_owner(0);
  actions.push_back(testing::claim(payer));
  actions.resize(40, Object{});
  // A transfer in every third block from 12 on, across the ends of the first windows
  // (4, 8 and 16 rows, then 32).
  const std::uint64_t damaged_payment = 33;
  std::optional<Value> bad_transfer;
  for (std::uint64_t height = 12, nonce = 1; height <= 39; height += 3, ++nonce) {
    actions[height - 1] = testing::transfer(payer, testing::other_owner(1), 10, nonce);
    if (height == damaged_payment) bad_transfer = actions[height - 1];
  }
  protocol::State expected;
  const std::vector<Value> records = testing::chain_of(actions, &expected);
  TempDir root;
  const std::string base = root.file("base");
  light::Light committed(Clock::system());  // the index the commits built
  {
    Single single;
    for (const Value& record : records) testing::commit(*single.node, record);
    committed = single.node->index.light;
    single.node.reset();
    std::filesystem::copy(single.dir, base, std::filesystem::copy_options::recursive);
  }
  testing::Hub hub;  // outlives the nodes
  SimulatedClock time(testing::genesis_time + 100);
  const auto open = [&](const std::string& dir) {
    return testing::open_node(dir, testing::test_settings(), time.clock(), hub);
  };
  const Result<Node> replayed = open(base);
  ASSERT_TRUE(replayed.ok()) << replayed.error().render();
  EXPECT_EQ(replayed->state, expected);
  EXPECT_EQ(replayed->index.last_signers.size(), testing::founder_count);
  EXPECT_EQ(replayed->index.light.history, committed.history);
  EXPECT_EQ(replayed->index.light.payments, committed.payments);
  EXPECT_EQ(replayed->index.light.changes, committed.changes);

  // The end of the damaged transfer's text, which the frame's header holds.
  const std::string& payment = *bad_transfer->find("payment")->as_string();
  const std::string payment_tail = payment.substr(payment.size() - 64);
  enum class Damage { vote, payment, frame };
  struct Row {
    std::uint64_t height;
    Damage damage;
    std::string message;
  };
  for (const Row& row : {Row{30, Damage::vote, "invalid ledger at 30"},
                         Row{damaged_payment, Damage::payment, "invalid ledger at 33"},
                         Row{37, Damage::frame, "key must be a string at line 1 column 5"}}) {
    const std::string dir = root.file("damaged" + std::to_string(row.height));
    std::filesystem::copy(base, dir, std::filesystem::copy_options::recursive);
    {
      sqlite::Database db = *sqlite::Database::open(dir + "/ledger.sqlite", "");
      std::string raw = raw_of(db, row.height);
      if (row.damage == Damage::frame) {
        raw.replace(0, 4, "{   ");  // no frame any more, and no JSON either
      } else if (row.damage == Damage::payment) {
        const std::size_t at = raw.find(payment_tail);
        ASSERT_NE(at, std::string::npos);
        raw[at] = raw[at] == 'A' ? 'B' : 'A';  // inside the transfer's signature
      } else {
        raw[raw.size() - 1000] ^= 1;  // inside the last commit signature
      }
      ASSERT_TRUE(db.prepare("UPDATE blocks SET raw=? WHERE h=?", {sqlite::Blob{raw}, std::int64_t(row.height)})
                      ->run()
                      .ok());
    }
    const Result<Node> opened = open(dir);
    ASSERT_FALSE(opened.ok()) << row.height;
    EXPECT_EQ(opened.error().message(), row.message) << row.height;
  }
}

}  // namespace
}  // namespace veloran::replica
