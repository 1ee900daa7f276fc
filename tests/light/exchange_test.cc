// Publication and reception of "light" messages: the tree and the own vote, requests
// and votes between validators, and the pacing of passes.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "crypto/key.h"
#include "lib/clock.h"
#include "light/light.h"
#include "light/states.h"
#include "support/json_print.h"
#include "support/outcome.h"

namespace veloran::light {
namespace {

using namespace std::chrono_literals;
using json::Object;
using json::Value;
using testing::address;
using testing::head_state;
using veloran::testing::hex_id;
using veloran::testing::key_text;
using veloran::testing::outcome;
using veloran::testing::test_key;

using Sent = std::vector<std::pair<std::string, Value>>;

// A send that records every message and takes it.
Send recording(Sent& sent) {
  return [&sent](const std::string& peer, const Value& message) {
    sent.emplace_back(peer, message);
    return true;
  };
}

Value request(const std::string& tip = hex_id('7')) { return Object{{"light", Object{{"tip", tip}}}}; }

Value vote_message(const std::string& voter, const Value& signature, const std::string& tip = hex_id('7')) {
  return Object{{"light", Object{{"signature", signature}, {"tip", tip}, {"voter", voter}}}};
}

TEST(Publish, ANodeThatIsNoValidatorKeepsTheTreeWithoutAVote) {
  protocol::State state = head_state(protocol::Generation::v10, {{1, 100}, {2, 100}});
  testing::add_accounts(state, 3);
  SimulatedClock time(1000);
  Light light(time.clock());
  Sent sent;
  bool accept = false;
  const Send send = [&](const std::string& peer, const Value& message) {
    sent.emplace_back(peer, message);
    return accept;
  };
  const std::vector<std::string> peers = {address(1), address(2)};
  const auto publish = [&] { ASSERT_EQ(outcome(light.publish(state, test_key(9), send, peers)), "ok"); };

  publish();
  ASSERT_TRUE(light.tree.has_value());
  EXPECT_EQ(*light.tree, Tree::build(state));
  EXPECT_TRUE(light.votes.empty());
  EXPECT_EQ(sent, (Sent{{address(1), request()}, {address(2), request()}}));
  EXPECT_TRUE(light.asked.empty());  // both refused

  // 100 ms later the pass does nothing; at 250 ms the requests go out again.
  time.advance(100ms);
  sent.clear();
  accept = true;
  publish();
  EXPECT_TRUE(sent.empty());
  time.advance(150ms);
  publish();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(light.asked, (std::set<std::string, std::less<>>{address(1), address(2)}));

  // Asked once per head; a peer that leaves the list is asked again when it returns.
  time.advance(250ms);
  sent.clear();
  ASSERT_TRUE(light.publish(state, test_key(9), send, {address(2)}).ok());
  EXPECT_TRUE(sent.empty());
  time.advance(250ms);
  publish();
  EXPECT_EQ(sent, (Sent{{address(1), request()}}));

  // A tracked block makes the next call run at once, for the new head.
  protocol::State next = state;
  next.height = 4;
  next.tip = hex_id('8');
  ASSERT_TRUE(light.track(next, Value()).ok());
  sent.clear();
  ASSERT_TRUE(light.publish(next, test_key(9), send, peers).ok());
  EXPECT_EQ(sent, (Sent{{address(1), request(hex_id('8'))}, {address(2), request(hex_id('8'))}}));
}

TEST(Publish, NothingHappensAtHeightZeroOrUnderAnotherKey) {
  protocol::State genesis = head_state(protocol::Generation::v10, {{1, 100}});
  genesis.height = 0;
  Light light(Clock::system());
  Sent sent;
  const Send send = recording(sent);
  ASSERT_TRUE(light.publish(genesis, test_key(1), send, {address(2)}).ok());
  EXPECT_FALSE(light.tree.has_value());
  EXPECT_FALSE(light.next_publish.has_value());

  // The validator entry of the node's identifier holds another public key.
  protocol::State mismatch = head_state(protocol::Generation::v10, {{1, 100}});
  mismatch.validators.find(address(1))->key = key_text(2);
  EXPECT_EQ(outcome(light.publish(mismatch, test_key(1), send, {address(2)})), "signer mismatch");
  EXPECT_FALSE(light.tree.has_value());
  EXPECT_TRUE(light.votes.empty() && light.asked.empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(light.next_publish.has_value());  // retried after the interval
}

TEST(Publish, EachPassHandsARequestingPeerOneVoteItLacks) {
  // The tree and the votes are in place, so nothing is signed here.
  const protocol::State state = head_state(protocol::Generation::v10, {{1, 100}, {2, 100}, {3, 100}});
  SimulatedClock time(1000);
  Light light(time.clock());
  light.tree = Tree::build(state);
  light.votes = {{address(1), "one"}, {address(2), "two"}, {address(3), "three"}};
  light.asked = {address(1)};
  light.requests[address(1)] = {address(2)};  // peer 1 sent the vote of 2
  Sent sent;
  const Send send = recording(sent);
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(light.publish(state, test_key(9), send, {address(1)}).ok());
    time.advance(250ms);
  }
  // Never its own vote, nor the one it sent.
  EXPECT_EQ(sent, (Sent{{address(1), vote_message(address(3), "three")}}));
}

// The own vote is signed beside the caller; the call that finds it signed takes it and
// runs a pass at once, handing it to a peer that asked. A tracked block drops a vote
// still being signed for the head before.
TEST(Publish, TheOwnVoteIsSignedAsideAndGoesOutOnTheCallThatTakesIt) {
  const protocol::State state = head_state(protocol::Generation::v10, {{1, 100}, {2, 100}});
  SimulatedClock time(1000);
  Light light(time.clock());
  Sent sent;
  const Send send = recording(sent);
  ASSERT_TRUE(light.publish(state, test_key(1), send, {address(2)}).ok());
  ASSERT_TRUE(light.tree.has_value());
  ASSERT_TRUE(light.receive(state, address(2), Object{{"tip", state.tip}}).ok());
  while (light.signing()) {
    EXPECT_FALSE(light.votes.contains(address(1)));
    ASSERT_TRUE(light.publish(state, test_key(1), send, {address(2)}).ok());  // the clock stands still
  }
  ASSERT_TRUE(light.votes.contains(address(1)));
  const Value& vote = light.votes.at(address(1));
  EXPECT_TRUE(crypto::check_signature(key_text(1), *vote.as_string(), Tree::statement(light.tree->root, state, address(1))).ok());
  EXPECT_EQ(sent, (Sent{{address(2), request()}, {address(2), vote_message(address(1), vote)}}));

  protocol::State next = state;
  next.height = 4;
  next.tip = hex_id('8');
  protocol::State after = next;
  after.height = 5;
  after.tip = hex_id('9');
  ASSERT_TRUE(light.track(next, Value()).ok());
  ASSERT_TRUE(light.publish(next, test_key(1), send, {}).ok());
  ASSERT_TRUE(light.signing());
  ASSERT_TRUE(light.track(after, Value()).ok());
  EXPECT_FALSE(light.signing());
  EXPECT_TRUE(light.votes.empty());
  ASSERT_TRUE(testing::publish_signed(light, after, test_key(1), send, {}).ok());
  EXPECT_TRUE(crypto::check_signature(key_text(1), *light.votes.at(address(1)).as_string(),
                                      Tree::statement(light.tree->root, after, address(1)))
                  .ok());
}

TEST(Receive, RefusesWithTheWordOfTheFirstFailingCheck) {
  const protocol::State state = head_state(protocol::Generation::v10, {{1, 100}, {2, 100}});
  protocol::State genesis = state;
  genesis.height = 0;
  const Tree tree = Tree::build(state);
  const std::string& peer = address(1);
  const Value vote = Object{{"signature", "AAAA"}, {"tip", hex_id('7')}, {"voter", address(2)}};
  struct Row {
    std::string name;
    const protocol::State* state;
    bool with_tree;
    std::string peer;
    Value payload;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"height 0", &genesis, true, peer, Object{{"tip", hex_id('7')}}, "stale"},
      {"sender no validator", &state, true, address(5), Object{{"tip", hex_id('7')}}, "stale"},
      {"another tip", &state, true, peer, Object{{"tip", hex_id('8')}}, "stale"},
      {"tip not a text", &state, true, peer, Object{{"tip", 7}}, "stale"},
      {"not an object", &state, true, peer, Value(json::Array{}), "stale"},
      {"vote before the tree", &state, false, peer, vote, "stale"},
      {"two keys", &state, true, peer, Object{{"tip", hex_id('7')}, {"voter", address(2)}}, "voter"},
      {"voter no validator", &state, true, peer,
       Object{{"signature", "AAAA"}, {"tip", hex_id('7')}, {"voter", address(5)}}, "voter"},
      {"voter not a text", &state, true, peer, Object{{"signature", "AAAA"}, {"tip", hex_id('7')}, {"voter", 2}},
       "voter"},
      {"bad signature", &state, true, peer, vote, "encoding"},
      {"signature missing", &state, true, peer, Object{{"sig", "AAAA"}, {"tip", hex_id('7')}, {"voter", address(2)}},
       "encoding"},
  };
  for (const Row& row : rows) {
    Light light(Clock::system());
    if (row.with_tree) light.tree = tree;
    EXPECT_EQ(outcome(light.receive(*row.state, row.peer, row.payload)), row.expected) << row.name;
    EXPECT_TRUE(light.votes.empty() && light.requests.empty()) << row.name;
  }
}

TEST(Receive, AKnownVoteOnlyMarksTheSenderAsHoldingIt) {
  const protocol::State state = head_state(protocol::Generation::v10, {{1, 100}, {2, 100}});
  Light light(Clock::system());
  light.tree = Tree::build(state);
  light.votes[address(2)] = "stored";
  light.requests[address(1)] = {hex_id('3')};
  // A request keeps the set a peer already has.
  ASSERT_EQ(outcome(light.receive(state, address(1), Object{{"tip", hex_id('7')}})), "ok");
  EXPECT_EQ(light.requests.at(address(1)).size(), 1u);
  ASSERT_EQ(outcome(light.receive(state, address(1),
                                  Object{{"signature", "never checked"}, {"tip", hex_id('7')}, {"voter", address(2)}})),
            "ok");
  EXPECT_EQ(light.votes.at(address(2)), Value("stored"));
  EXPECT_TRUE(light.requests.at(address(1)).contains(address(2)));

  light.reconnect(address(1));
  EXPECT_TRUE(light.requests.empty());
}

// Three validators, each with its own state and service, exchange votes over an
// in-process hub until their heads are certified. Validator 2's ledger holds one account
// more, so its root differs: its vote fails the others' check and theirs fail its own.
TEST(Exchange, ValidatorsGatherEachOthersVotesIntoACertificate) {
  SimulatedClock time(1000);
  struct Node {
    std::size_t key;
    protocol::State state;
    Light light;
  };
  std::vector<Node> nodes;
  for (const std::size_t key : {0, 1, 2}) {
    protocol::State state = head_state(protocol::Generation::v10, {{0, 50}, {1, 30}, {2, 20}});
    testing::add_accounts(state, key == 2 ? 8 : 7);
    nodes.push_back({key, std::move(state), Light(time.clock())});
  }
  struct Envelope {
    std::string from;
    std::string to;
    Value message;
  };
  std::deque<Envelope> wire;
  std::vector<std::string> refused;
  for (int pass = 0; pass < 8; ++pass) {
    for (Node& node : nodes) {
      const std::string& own = address(node.key);
      std::vector<std::string> peers;
      for (const Node& other : nodes) {
        if (other.key != node.key) peers.push_back(address(other.key));
      }
      const Send send = [&](const std::string& peer, const Value& message) {
        wire.push_back({own, peer, message});
        return true;
      };
      ASSERT_TRUE(testing::publish_signed(node.light, node.state, test_key(node.key), send, peers).ok());
    }
    for (; !wire.empty(); wire.pop_front()) {
      const Envelope& envelope = wire.front();
      for (Node& node : nodes) {
        if (address(node.key) != envelope.to) continue;
        const Status received = node.light.receive(node.state, envelope.from, *envelope.message.find("light"));
        if (!received.ok()) refused.push_back(envelope.from + " to " + envelope.to + ": " + received.error().reason());
      }
    }
    time.advance(250ms);
  }

  for (const Node& node : nodes) EXPECT_EQ(node.light.ready(node.state), node.key != 2) << node.key;
  // 2's vote to 0 and 1; the votes of 0 and 1 to 2, from each of 0 and 1.
  EXPECT_EQ(refused.size(), 6u);
  for (const std::string& refusal : refused) {
    EXPECT_TRUE(refusal.ends_with(": signature")) << refusal;
    EXPECT_NE(refusal.find(address(2)), std::string::npos) << refusal;
  }

  // On "ZT-mesh-v10" the certificate stops at the threshold: 50 + 30 of 100 (67 needed).
  Result<Value> certificate = nodes[0].light.cert(nodes[0].state);
  ASSERT_TRUE(certificate.ok());
  const json::Object& votes = *certificate->find("votes")->as_object();
  EXPECT_EQ(votes.size(), 2u);
  EXPECT_EQ(*certificate->find("root"), Value(nodes[0].light.tree->root));
  EXPECT_EQ(*certificate->find("reserve"), Value(5000));
  for (const auto& [voter, vote] : votes) {
    EXPECT_TRUE(crypto::check_signature(nodes[0].state.validators.find(voter)->key, *vote.as_string(),
                                        Tree::statement(nodes[0].light.tree->root, nodes[0].state, voter))
                    .ok());
  }
  EXPECT_EQ(*nodes[1].light.cert(nodes[1].state)->find("root"), Value(nodes[0].light.tree->root));
  EXPECT_EQ(outcome(nodes[2].light.cert(nodes[2].state)), "unavailable");
}

}  // namespace
}  // namespace veloran::light
