// The first half of the node step: peer messages, their words, and which errors end
// the step.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "lib/crash_point.h"
#include "replica/fixture.h"
#include "replica/ledger.h"
#include "support/outcome.h"

namespace veloran::replica {
namespace {

using json::Array;
using json::Object;
using json::Value;
using protocol::Generation;
using testing::Single;
using veloran::testing::hex_id;
using veloran::testing::outcome;

const std::string& own(const Node& node) { return node.profile.identity->address(); }

// What a dropped message must leave as it was.
auto observable(const Node& node) {
  // Everything is copied out, so a value taken before a message can be compared with one taken
  // after it. The open request is reduced to its peer and the snapshots to their number.
  std::vector<std::tuple<std::string, std::uint64_t, std::string>> heads;
  for (const auto& [peer, head] : node.heads) heads.emplace_back(peer, head.height, head.tip);
  return std::make_tuple(heads, node.sync ? node.sync->peer : "", node.snapshots.size(), testing::pool_entries(node),
                         node.state);
}

// Sends the messages from `peer` to the node and runs one step.
Result<bool> step(Single& single, const std::string& peer, const std::vector<Value>& messages) {
  // The hub refuses a message without a session or one that is not an object, so the peer must
  // have joined and malformed input has to be an object here.
  for (const Value& message : messages) EXPECT_TRUE(single.hub.send(peer, own(*single.node), message));
  return single.node->tick();
}

TEST(Intake, MessageWords) {
  Single single;
  // Puts the node at height 1, so that height 2 is the first one beyond its head.
  testing::commit(*single.node, testing::upgrades(1)[0]);
  Node& node = *single.node;
  const std::string validator = single.peer(1);
  // Key 41 belongs to no founder. This identity has no session either, which does not matter
  // because the messages go straight to receive().
  const std::string stranger = testing::address(testing::other_identity(0));
  const std::string& tip = node.state.tip;
  // Only the case of one digit is wrong; the length stays valid, unlike the shortened tip in the
  // rows below.
  std::string upper = hex_id('a');
  upper[5] = 'A';
  struct Row {
    std::string name;
    Value message;
    std::string expected;
    bool from_stranger = false;
  };
  // A message must carry one known kind: tx and get are each accepted alone but together give
  // "packet". The round 2147483648 is 2^31, one above the largest signed 32-bit value.
  const std::vector<Row> rows = {
      {"a number", 5, "packet"},
      {"an array", Array{1}, "packet"},
      {"an empty object", Object{}, "packet"},
      {"two keys", Object{{"tx", Object{}}, {"get", 1}}, "packet"},
      {"an unknown kind", Object{{"Get", 1}}, "packet"},
      {"bft from a non-validator", Object{{"bft", Object{}}}, "packet", true},
      {"round_proof from a non-validator", Object{{"round_proof", Object{}}}, "packet", true},
      {"get of a text", Object{{"get", "5"}}, "height"},
      {"get of a negative height", Object{{"get", -1}}, "height"},
      {"get of height 0", Object{{"get", 0}}, "missing"},
      {"get beyond the head", Object{{"get", 2}}, "missing"},
      {"head of a text height", Object{{"head", "5"}, {"tip", tip}}, "height"},
      {"head without a text tip", Object{{"head", 5}, {"tip", 5}}, "tip"},
      {"head with a short tip", Object{{"head", 5}, {"tip", tip.substr(1)}}, "identifier"},
      {"head with an upper-case digit", Object{{"head", 5}, {"tip", upper}}, "identifier"},
      {"head with a text round", Object{{"head", 5}, {"tip", tip}, {"round", "1"}}, "round"},
      {"head with a round too large", Object{{"head", 5}, {"tip", tip}, {"round", 2147483648}}, "head"},
      {"head with another key", Object{{"head", 5}, {"tip", tip}, {"x", 1}}, "head"},
      {"branch before the branch engine", Object{{"branch", Object{}}}, "version"},
      {"tx of an empty operation", Object{{"tx", Object{}}}, "operation"},
      {"bft that is no message", Object{{"bft", 5}}, "unknown ballot kind"},
      {"round_proof that is no object", Object{{"round_proof", 5}}, "message must be an object"},
      {"light that is no statement", Object{{"light", 5}}, "stale"},
      {"activity with other fields", Object{{"activity", Object{}}}, "response fields"},
      {"readiness with other fields", Object{{"readiness", Object{}}}, "response fields"},
  };
  for (const Row& row : rows) {
    // All rows share one node, which works because each must leave it unchanged; taking the
    // picture anew ties a difference to its own row.
    const auto before = observable(node);
    // Called directly because the hub would refuse rows such as the number or the array before the
    // node saw them.
    EXPECT_EQ(outcome(node.receive(row.from_stranger ? stranger : validator, row.message)), row.expected) << row.name;
    EXPECT_EQ(observable(node), before) << row.name;
  }
}

// Only a poisoned round engine, a storage error or a failed commit ends the step; a
// step that ends drops the rest of its messages.
TEST(Intake, ErrorPolicy) {
  Single single;
  testing::commit(*single.node, testing::upgrades(1)[0]);
  Node& node = *single.node;
  const std::string peer = single.peer(1);
  // Handles the null delivery of the new session now. Left waiting, it would join the 63 messages
  // below and bring that step to 64.
  ASSERT_TRUE(node.tick().ok());  // the new session
  const Value head = Object{{"head", 1}, {"tip", node.state.tip}};

  // These counts sit on either side of the step's limit: 63 messages leave no more work to report,
  // while 64 make the step return true.
  for (const std::size_t count : {63, 64}) {
    // An object of unknown kind passes the hub but fails in the node. The valid head comes last,
    // so it is noted only if the failures before it did not end the step.
    std::vector<Value> messages(count, Value(Object{{"nothing", 1}}));
    messages.back() = head;
    const Result<bool> stepped = step(single, peer, messages);
    ASSERT_TRUE(stepped.ok()) << count;
    EXPECT_EQ(*stepped, count == 64) << count << " messages: more work";
    EXPECT_TRUE(node.heads.contains(peer)) << "the message after the failed ones was handled";
    // Removes the head so that the next check cannot be satisfied by an old entry.
    node.heads.clear();
  }

  // A storage failure under a handler ends the step; what came after is not looked at.
  struct Fault {
    std::string name;
    std::string sabotage;
    std::string repair;
    Value message;
  };
  const std::vector<Fault> faults = {
      {"get", "ALTER TABLE blocks RENAME TO moved", "ALTER TABLE moved RENAME TO blocks", Object{{"get", 1}}},
      {"tx", "ALTER TABLE pool RENAME TO moved", "ALTER TABLE moved RENAME TO pool",
       Object{{"tx", testing::claim(50)}}},
  };
  for (const Fault& fault : faults) {
    // A second connection to the node's own ledger file. Renaming a table away makes the node's
    // statements on it fail, and renaming it back loses no rows.
    sqlite::Database other = *sqlite::Database::open(single.dir + "/ledger.sqlite", "");
    ASSERT_TRUE(other.execute(fault.sabotage).ok());
    const Result<bool> stepped = step(single, peer, {fault.message, head});
    ASSERT_FALSE(stepped.ok()) << fault.name;
    EXPECT_TRUE(storage_error(stepped.error())) << fault.name;
    EXPECT_FALSE(node.heads.contains(peer)) << fault.name << ": the rest was dropped";
    ASSERT_TRUE(other.execute(fault.repair).ok());
    // Empties the node's inbox, so the next step handles the repeated message alone.
    single.hub.take(own(node));
    // The head is not sent again, which keeps node.heads empty for the next fault and for the
    // record case below.
    EXPECT_TRUE(step(single, peer, {fault.message}).ok()) << fault.name << " once the ledger is whole again";
  }
  // The claim failed once and was then repeated; memory and table must still agree on the pool.
  EXPECT_EQ(testing::pool_entries(node), testing::pool_rows(node.ledger));

  // A record answer whose commit meets a storage failure ends the step too, and the node
  // refuses every later step with that error.
  sqlite::Database other = *sqlite::Database::open(single.dir + "/ledger.sqlite", "");
  ASSERT_TRUE(other.execute("ALTER TABLE blocks RENAME TO moved").ok());
  // A record is taken only as the answer to an open request, so one is opened by hand.
  node.sync = Sync{peer, node.clock.instant() + sync_deadline};
  // The second record of the chain is the block for height 2, which fits on the node's head at
  // height 1.
  const Result<bool> stepped = step(single, peer, {Object{{"record", testing::upgrades(2)[1]}}, head});
  ASSERT_FALSE(stepped.ok());
  EXPECT_TRUE(storage_error(stepped.error()));
  EXPECT_FALSE(node.heads.contains(peer)) << "the rest was dropped";
  // The state in memory must not run ahead of a ledger that failed to store the block.
  EXPECT_EQ(node.state.height, 1u);
  // The table is restored first, so the error of the next step can only be the remembered one and
  // not a new storage failure.
  ASSERT_TRUE(other.execute("ALTER TABLE moved RENAME TO blocks").ok());
  const Result<bool> again = node.tick();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), stepped.error());
}

// Once the round engine is poisoned, any failing message ends the step, even a
// malformed one.
TEST(Intake, PoisonedEngineEndsTheStepOnAnyError) {
  Single single;
  for (const Value& record : testing::upgrades(2)) testing::commit(*single.node, record);  // "ZT-mesh-v4"
  Node& node = *single.node;
  const std::string peer = single.peer(1);
  // Takes the new session out of the way before the failure is armed.
  ASSERT_TRUE(node.tick().ok());
  std::vector<Value> timeouts;
  // The node is founder 0, so the votes of founders 1 to 3 come from outside: three of four. One
  // peer relays them all, since a vote is tied to its signer and not to the sender.
  for (std::size_t founder = 1; founder < testing::founder_count; ++founder) {
    timeouts.push_back(
        Object{{"bft", testing::signed_vote(node.consensus, testing::founder_identity(founder), consensus::Kind::timeout, 0)}});
  }
  // The timeout quorum moves the engine on; the journal write of that fails.
  crash_points::fail_at("enter.write");
  const Result<bool> poisoned = step(single, peer, timeouts);
  // Disarmed before the assertions, because a failing ASSERT returns at once and would leave the
  // crash point set for later tests.
  crash_points::reset();
  ASSERT_FALSE(poisoned.ok());
  ASSERT_TRUE(node.consensus.poisoned());
  // The same kind of message that a healthy node steps over in ErrorPolicy. The step now ends with
  // the message's own reason, "packet", not with the journal's error.
  const Result<bool> stepped = step(single, peer, {Object{{"nothing", 1}}});
  ASSERT_FALSE(stepped.ok());
  EXPECT_EQ(stepped.error().reason(), "packet");
}

TEST(Intake, RecordAnswers) {
  // The block for height 1, which fits every fresh node below because each starts from the same
  // genesis.
  const Value record = testing::upgrades(1)[0];
  struct Row {
    std::string name;
    bool sync_open;
    bool from_sync_peer;
    bool second_key;
    bool committed;
  };
  const std::vector<Row> rows = {
      {"the sync peer's answer", true, true, false, true},
      {"another peer's", true, false, false, false},
      {"with no request open", false, true, false, false},
      {"with a second key", true, true, true, false},
  };
  for (const Row& row : rows) {
    // A new node per row, since the first row commits and would leave later ones at height 1.
    Single single;
    Node& node = *single.node;
    const std::string asked = single.peer(1);
    const std::string other = single.peer(2);
    if (row.sync_open) node.sync = Sync{asked, node.clock.instant() + sync_deadline};
    Value message = Object{{"record", record}};
    if (row.second_key) message.as_object()->set("get", 1);
    // The outcome is "ok" in all rows: an unwanted record is ignored and not reported as an error,
    // so the height is what tells the cases apart.
    EXPECT_EQ(outcome(node.receive(row.from_sync_peer ? asked : other, message)), "ok") << row.name;
    EXPECT_EQ(node.state.height, row.committed ? 1u : 0u) << row.name;
    if (row.committed) {
      EXPECT_FALSE(node.sync) << row.name << ": the commit closes the request";
    }
  }

  // An answer the state refuses closes the request and forgets the peer's head; the
  // step goes on.
  Single single;
  Node& node = *single.node;
  const std::string asked = single.peer(1);
  node.sync = Sync{asked, node.clock.instant() + sync_deadline};
  // Planted so that its removal can be seen below.
  node.heads.insert_or_assign(asked, Head{5, hex_id('e')});
  Value forged = record;
  // The founders certified this block in round 0, so a record claiming round 7 no longer matches
  // its signatures.
  forged.as_object()->set("round", 7);
  EXPECT_EQ(outcome(node.receive(asked, Object{{"record", forged}})), "ok");
  EXPECT_FALSE(node.sync);
  EXPECT_FALSE(node.heads.contains(asked));
  EXPECT_EQ(node.state.height, 0u);
}

TEST(Intake, NewSessionForgetsThePeerAndGreetsIt) {
  Single single;
  Node& node = *single.node;
  const std::string peer = single.peer(1);
  // Discards what the probe already holds, including its own null delivery, so that the greeting
  // is the one message found later.
  single.hub.take(peer);
  node.heads.insert_or_assign(peer, Head{0, node.state.tip});
  node.snapshots.insert_or_assign(peer, Snapshot{0, {}});
  // A null message is how the hub announces a session; passing it by hand runs just that handler,
  // without a whole step.
  ASSERT_TRUE(node.receive(peer, nullptr).ok());
  EXPECT_FALSE(node.heads.contains(peer));
  EXPECT_FALSE(node.snapshots.contains(peer));
  const std::vector<Delivery> sent = single.hub.take(peer);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, Value(Object{{"head", 0}, {"tip", node.state.tip}}));
}

TEST(Intake, HeadAnnouncements) {
  Single single;
  for (const Value& record : testing::chain_of({testing::claim(50)})) testing::commit(*single.node, record);
  Node& node = *single.node;
  // The loop variable only spreads the claimants over keys 70, 72 and so on up to 80. Six
  // operations are more than one greeting sends, so the limit is put to the test.
  for (std::uint64_t nonce = 0; nonce < 6; ++nonce) {
    // Six pooled operations: grants to six accounts.
    ASSERT_TRUE(node.enqueue(testing::claim(70 + 2 * nonce)).ok());
  }
  const std::string peer = single.peer(1);
  ASSERT_TRUE(node.tick().ok());
  // The step above greeted the new session; that message must not count in the checks below.
  single.hub.take(peer);

  // Not at this head: noted, nothing more.
  ASSERT_TRUE(node.receive(peer, Object{{"head", 5}, {"tip", hex_id('e')}}).ok());
  EXPECT_EQ(node.heads.at(peer), (Head{5, hex_id('e')}));
  EXPECT_TRUE(node.snapshots.empty());
  EXPECT_TRUE(single.hub.take(peer).empty());

  // Reaching this head: the round's messages are queued and four pooled operations go.
  const Value here = Object{{"head", 1}, {"tip", node.state.tip}};
  ASSERT_TRUE(node.receive(peer, here).ok());
  // The snapshot is only stored at this point. What the peer receives at once is the pooled
  // operations alone, as the comparison below shows.
  EXPECT_TRUE(node.snapshots.contains(peer));
  std::vector<Value> sent;
  for (Delivery& delivery : single.hub.take(peer)) sent.push_back(std::move(delivery.second));
  std::vector<Value> expected;
  // Takes the first operations in the pool's own order, so the test fixes which ones are sent and
  // in what sequence.
  for (const auto& [tx, operation] : node.pool) {
    if (expected.size() < greeting_operations) expected.push_back(Object{{"tx", operation}});
  }
  EXPECT_EQ(sent, expected);

  // The same head again: nothing new.
  node.snapshots.clear();
  ASSERT_TRUE(node.receive(peer, here).ok());
  EXPECT_TRUE(node.snapshots.empty());
  EXPECT_TRUE(single.hub.take(peer).empty());
  EXPECT_EQ(node.heads.at(peer), (Head{1, node.state.tip})) << "no round: announced round 0";
}

// A synced validator in an earlier round gets this round's proof, at most once per
// 10 seconds.
TEST(Intake, RoundProofsForLaggingValidators) {
  Single single;
  for (const Value& record : testing::upgrades(2)) testing::commit(*single.node, record);  // "ZT-mesh-v4"
  Node& node = *single.node;
  const std::string peer = single.peer(1);
  ASSERT_TRUE(node.tick().ok());
  // Three timeouts for round 0 move the node's engine to round 1, which makes a peer announcing
  // round 0 one round behind.
  for (std::size_t founder = 1; founder < testing::founder_count; ++founder) {
    ASSERT_TRUE(node.receive(peer, Object{{"bft", testing::signed_vote(node.consensus, testing::founder_identity(founder),
                                                                      consensus::Kind::timeout, 0)}})
                    .ok());
  }
  ASSERT_EQ(node.consensus.round(), 1u);
  single.hub.take(peer);
  // Each call empties the probe's inbox, so the count covers only what was sent since the previous
  // call.
  const auto proofs_sent = [&] {
    std::size_t proofs = 0;
    for (const Delivery& delivery : single.hub.take(peer)) proofs += delivery.second.find("round_proof") != nullptr;
    return proofs;
  };
  const auto announce = [&](std::uint64_t round) {
    // Height and tip are the node's own, so the peer counts as synced and only the round varies.
    ASSERT_TRUE(node.receive(peer, Object{{"head", 2}, {"tip", node.state.tip}, {"round", round}}).ok());
  };
  announce(0);
  EXPECT_EQ(proofs_sent(), 1u);
  announce(0);
  EXPECT_EQ(proofs_sent(), 0u) << "within 10 s";
  // At exactly 10 seconds a proof is allowed again. Announcing round 1 first shows that no proof
  // goes to a peer that is level, even with the wait over; round 0 then gets one.
  single.time.advance(std::chrono::seconds(10));
  announce(1);
  EXPECT_EQ(proofs_sent(), 0u) << "not behind";
  announce(0);
  EXPECT_EQ(proofs_sent(), 1u) << "10 s later";
}

}  // namespace
}  // namespace veloran::replica
