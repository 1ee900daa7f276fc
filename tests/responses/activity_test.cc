// Activity responses: the node's own answer, answers from peers, their relay, the
// removal item and what survives a new block.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "responses/responses.h"
#include "responses/states.h"
#include "support/json_print.h"
#include "support/outcome.h"

namespace veloran::responses {
namespace {

using namespace std::chrono_literals;
using json::Object;
using json::Value;
using testing::activity_state;
using testing::address;
using veloran::testing::hex_id;
using veloran::testing::outcome;
using veloran::testing::test_key;

Value response(std::size_t voter, const std::string& signature, const std::string& period = hex_id('a')) {
  return Object{{"period", period}, {"signature", signature}, {"voter", address(voter)}};
}

// The activity response of `key` for the state's window.
std::string answer(const protocol::State& state, std::size_t key) {
  Result<std::string> statement = state.activity->statement(state.chain, address(key));
  EXPECT_TRUE(statement.ok());
  Result<std::string> signature = test_key(key)->sign64(*statement);
  EXPECT_TRUE(signature.ok());
  return *signature;
}

TEST(Activity, ReceiveRefusesWithTheWordOfTheFirstFailingCheck) {
  const protocol::State state = activity_state({0, 1});
  protocol::State quiet = state;
  quiet.activity.reset();
  struct Row {
    std::string name;
    const protocol::State* state;
    std::string peer;
    Value payload;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"four members", &state, address(0),
       Object{{"period", hex_id('a')}, {"signature", "x"}, {"voter", address(1)}, {"extra", 1}}, "response fields"},
      {"no window", &quiet, address(0), response(1, "x"), "inactive window"},
      {"from a peer that is no validator, period right", &state, address(5), response(1, "x"), "stale activity"},
      {"another period", &state, address(0), response(1, "x", hex_id('b')), "stale activity"},
      {"period not a text", &state, address(0), Object{{"period", 1}, {"signature", "x"}, {"voter", address(1)}},
       "stale activity"},
      {"voter no validator", &state, address(0), response(5, "x"), "inactive"},
      {"bad signature", &state, address(0), response(1, "x"), "encoding"},
  };
  for (const Row& row : rows) {
    Responses responses = Responses::create(Clock::system(), state);
    EXPECT_EQ(outcome(responses.receive(*row.state, row.peer, "activity", row.payload)), row.expected) << row.name;
    EXPECT_TRUE(responses.activity_answers.empty()) << row.name;
    EXPECT_TRUE(responses.activity_relay.delivered.empty()) << row.name;
  }
}

TEST(Activity, OwnResponseIsSignedOnceAndRelayedEvery250Milliseconds) {
  // Validators 0, 1, 2; peer 5 is no validator.
  const protocol::State state = activity_state({0, 1, 2});
  SimulatedClock time(testing::genesis_time);
  Responses responses = Responses::create(time.clock(), state);
  std::vector<std::pair<std::string, Value>> sent;
  std::string refuse;  // the peer whose queue is full
  const Send send = [&](const std::string& peer, const Value& message) {
    sent.emplace_back(peer, message);
    return peer != refuse;
  };
  const std::vector<std::string> peers = {address(1), address(5), address(2)};
  const auto publish = [&] {
    ASSERT_TRUE(responses.publish(state, *test_key(0), send, peers, time.clock().now()).ok());
  };

  refuse = address(2);
  publish();
  ASSERT_EQ(responses.activity_answers.size(), 1u);
  const std::string own = responses.activity_answers.at(address(0));
  EXPECT_TRUE(state.activity->verify(state, address(0), own).ok());
  const Value message = Object{{"activity", response(0, own)}};
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(address(1), message));
  EXPECT_EQ(sent[1], std::make_pair(address(2), message));
  EXPECT_EQ(responses.activity(), Value(Object{{address(0), own}}));
  // What the collector hands to block proposal is what the ledger takes as the report.
  Result<protocol::Proposal> block = state.propose(Object{}, state.time, responses.activity());
  ASSERT_TRUE(block.ok()) << block.error().message();
  EXPECT_TRUE(block->state.activity->rows.find(address(0))->responded);

  // Within 250 ms nothing more; then only the peer that refused is offered it again.
  time.advance(249ms);
  refuse.clear();
  sent.clear();
  publish();
  EXPECT_TRUE(sent.empty());
  time.advance(1ms);
  publish();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, address(2));
  EXPECT_EQ(responses.activity_answers.at(address(0)), own);  // not signed again

  // A peer that left is forgotten at the next round and offered everything on return.
  time.advance(250ms);
  sent.clear();
  ASSERT_TRUE(responses.publish(state, *test_key(0), send, {address(2)}, time.clock().now()).ok());
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(responses.activity_relay.delivered.contains(address(1)));
  time.advance(250ms);
  publish();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, address(1));
}

TEST(Activity, ResponsesFromPeersAreCheckedOnceAndNeverSentBack) {
  // Validators 0, 1, 2, 4; 0 has answered this window already.
  protocol::State state = activity_state({0, 1, 2, 4});
  state.activity->rows.modify(address(0))->responded = true;
  const std::string from_one = answer(state, 1);
  SimulatedClock time(testing::genesis_time);
  Responses responses = Responses::create(time.clock(), state);

  ASSERT_EQ(outcome(responses.receive(state, address(1), "activity", response(1, from_one))), "ok");
  // Known: only noted as held by the second sender, the signature is not looked at.
  ASSERT_EQ(outcome(responses.receive(state, address(2), "activity", response(1, "not checked"))), "ok");
  EXPECT_EQ(responses.activity_answers, (Signatures{{address(1), from_one}}));

  std::vector<std::pair<std::string, Value>> sent;
  const Send send = [&](const std::string& peer, const Value& message) {
    sent.emplace_back(peer, message);
    return true;
  };
  const std::vector<std::string> peers = {address(1), address(2), address(4)};
  ASSERT_TRUE(responses.publish(state, *test_key(0), send, peers, time.clock().now()).ok());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::make_pair(address(4), Value(Object{{"activity", response(1, from_one)}})));
  EXPECT_EQ(responses.activity_answers.size(), 1u);  // answered already: nothing signed

  // A node that is no validator answers nothing and relays nothing, though it holds an answer.
  time.advance(250ms);
  sent.clear();
  responses.reconnect(address(4));
  ASSERT_TRUE(responses.publish(state, *test_key(3), send, peers, time.clock().now()).ok());
  EXPECT_TRUE(sent.empty());
}

TEST(Activity, RemovalPassesOverValidatorsWhoseResponseIsHeld) {
  // 0, 1, 2 are ready; 3 missed three windows in a row and may be removed.
  protocol::State state = activity_state({0, 1, 2, 3});
  for (const std::size_t key : {0, 1, 2}) state.activity->rows.modify(address(key))->answered = 2;
  state.activity->rows.modify(address(3))->missed = 3;
  Responses responses = Responses::create(Clock::system(), state);
  EXPECT_EQ(responses.removal(state), Value(Object{{"inactive", address(3)}}));

  ASSERT_TRUE(responses.receive(state, address(0), "activity", response(3, answer(state, 3))).ok());
  EXPECT_EQ(responses.removal(state), std::nullopt);

  // Missed windows alone are not enough: the tracker must allow the removal.
  protocol::State unready = state;
  unready.activity->rows.modify(address(0))->answered = 0;
  EXPECT_EQ(Responses::create(Clock::system(), unready).removal(unready), std::nullopt);
  protocol::State quiet = state;
  quiet.activity.reset();
  EXPECT_EQ(Responses::create(Clock::system(), quiet).removal(quiet), std::nullopt);
}

TEST(Activity, AdvanceKeepsResponsesOnlyWhileTheyAreStillOwed) {
  const protocol::State state = activity_state({0, 1, 2});
  Responses responses = Responses::create(Clock::system(), state);
  responses.activity_answers = {{address(0), "a"}, {address(1), "b"}, {address(2), "c"}};
  responses.activity_relay.seen(address(1), address(0));

  // The block took 1's response; 2 left the tracker.
  protocol::State next = state;
  next.height += 1;
  next.activity->rows.modify(address(1))->responded = true;
  next.activity->rows.erase(address(2));
  responses.advance(next);
  EXPECT_EQ(responses.activity_answers, (Signatures{{address(0), "a"}}));
  EXPECT_TRUE(responses.activity_relay.holds(address(1), address(0)));

  // A window that opened with this very block starts empty.
  protocol::State opened = next;
  opened.height += 1;
  opened.activity->start = opened.height;
  responses.advance(opened);
  EXPECT_TRUE(responses.activity_answers.empty());
  EXPECT_EQ(responses.activity_relay, Relay{});
}

}  // namespace
}  // namespace veloran::responses
