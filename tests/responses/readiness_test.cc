// Readiness proofs: collection, the 16-proof cap, relay cadence, the registry item and
// its wait, and several nodes exchanging proofs over an in-process hub.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/worker_pool.h"
#include "responses/responses.h"
#include "responses/states.h"
#include "support/json_print.h"
#include "support/outcome.h"

namespace veloran::responses {
namespace {

using namespace std::chrono_literals;
using json::Object;
using json::Value;
using testing::address;
using testing::CandidateKey;
using testing::made_up;
using testing::opened;
using testing::readiness_state;
using veloran::testing::hex_id;
using veloran::testing::outcome;
using veloran::testing::test_key;

// The readiness proofs of the given keys for the challenge of the state, signed side by
// side: a candidate's for the candidate role, a validator's for support.
std::map<std::size_t, std::string> proofs(const protocol::State& state, const std::vector<std::size_t>& keys) {
  std::vector<std::string> signed_proofs(keys.size());
  const Status signed_all = WorkerPool::shared().run(keys.size(), [&](std::size_t i) -> Status {
    VL_ASSIGN(const std::string statement, state.readiness_statement(address(keys[i]), 1));
    VL_ASSIGN(signed_proofs[i], test_key(keys[i])->sign64(statement));
    return {};
  });
  EXPECT_TRUE(signed_all.ok());
  std::map<std::size_t, std::string> by_key;
  for (std::size_t i = 0; i < keys.size(); ++i) by_key[keys[i]] = signed_proofs[i];
  return by_key;
}

Value proof_message(std::size_t voter, const std::string& signature, const std::string& tip = hex_id('9')) {
  return Object{{"signature", signature}, {"tip", tip}, {"voter", address(voter)}};
}

// Every message a node offered, with the peer it was offered to.
struct Sent {
  std::string peer;
  Value message;
};

TEST(Readiness, ReceiveRefusesWithTheWordOfTheFirstFailingCheck) {
  // Validators 0 and 1; candidate 2 expected, 3 not (its stake exceeds half the total),
  // 4 not yet eligible. No signature is ever made: every row fails before or at the check.
  protocol::State state = readiness_state({0, 1}, {{2}, {3}, {4}});
  state.candidates.find(address(3))->stake = 3 * testing::stake;
  state.candidates.find(address(4))->eligible = 0;
  protocol::State closed = state;
  closed.challenge.reset();
  closed.challenge_tip.clear();
  protocol::State retipped = state;
  retipped.challenge_tip = hex_id('8');

  const std::string garbage = "AAAA";
  const std::string& validator = address(0);
  struct Row {
    std::string name;
    const protocol::State* state;
    std::string peer;
    std::string kind;
    Value payload;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"not an object", &state, validator, "readiness", Value(json::Array{}), "response fields"},
      {"two members", &state, validator, "readiness", Object{{"voter", address(2)}, {"signature", garbage}},
       "response fields"},
      {"voter a number", &state, validator, "readiness",
       Object{{"voter", 7}, {"signature", garbage}, {"tip", hex_id('9')}}, "voter"},
      {"voter in capitals", &state, validator, "readiness",
       Object{{"voter", hex_id('A')}, {"signature", garbage}, {"tip", hex_id('9')}}, "identifier"},
      {"signature not a text", &state, validator, "readiness",
       Object{{"voter", address(2)}, {"signature", 1}, {"tip", hex_id('9')}}, "response signature"},
      {"unknown kind", &state, validator, "vote", proof_message(2, garbage), "response kind"},
      {"no challenge", &closed, validator, "readiness", proof_message(2, garbage), "missing challenge"},
      {"another tip", &state, validator, "readiness", proof_message(2, garbage, hex_id('8')), "stale challenge"},
      {"tip moved since advance", &retipped, validator, "readiness", proof_message(2, garbage, hex_id('8')),
       "stale challenge"},
      {"relayed by a non-validator", &state, address(4), "readiness", proof_message(2, garbage), "stale challenge"},
      {"sent by an unexpected candidate itself", &state, address(3), "readiness", proof_message(3, garbage),
       "stale challenge"},
      {"candidate above half the stake", &state, validator, "readiness", proof_message(3, garbage),
       "unrequested proof"},
      {"candidate not yet eligible", &state, validator, "readiness", proof_message(4, garbage), "unrequested proof"},
      {"support nobody asked for", &state, validator, "readiness", proof_message(1, garbage), "unrequested proof"},
      {"bad signature", &state, validator, "readiness", proof_message(2, garbage), "encoding"},
  };
  for (const Row& row : rows) {
    Responses responses = Responses::create(Clock::system(), state);
    EXPECT_EQ(outcome(responses.receive(*row.state, row.peer, row.kind, row.payload)), row.expected) << row.name;
    EXPECT_TRUE(responses.ready_proofs.empty() && responses.support_proofs.empty()) << row.name;
  }
}

TEST(Readiness, AdvanceExpectsEligibleCandidatesWithinHalfTheStake) {
  protocol::State state = readiness_state({0, 1}, {{2}, {3, 2}, {4}});
  state.candidates.find(address(2))->eligible = 2;  // eligible only from the next period
  Responses responses = Responses::create(Clock::system(), state);
  EXPECT_EQ(responses.readiness_tip, hex_id('9'));
  EXPECT_EQ(responses.expected_candidates,
            (std::map<std::string, std::uint64_t, std::less<>>{{address(3), 1}, {address(4), 2}}));
  EXPECT_TRUE(responses.support_wanted);

  // The same tip keeps the collection but drops the support of validators that left.
  responses.support_proofs = {{address(0), "a"}, {address(1), "b"}};
  responses.ready_proofs = {{address(3), "c"}};
  protocol::State shrunk = state;
  shrunk.validators.erase(address(1));
  responses.advance(shrunk);
  EXPECT_EQ(responses.support_proofs, (Signatures{{address(0), "a"}}));
  EXPECT_EQ(responses.ready_proofs, (Signatures{{address(3), "c"}}));

  // A new tip starts afresh; without a challenge nobody is expected.
  protocol::State closed = shrunk;
  closed.challenge.reset();
  closed.challenge_tip.clear();
  responses.readiness_relay.next_round = Instant{};
  responses.advance(closed);
  EXPECT_EQ(responses.readiness_tip, "");
  EXPECT_TRUE(responses.ready_proofs.empty() && responses.support_proofs.empty());
  EXPECT_TRUE(responses.expected_candidates.empty());
  EXPECT_FALSE(responses.support_wanted);
  EXPECT_EQ(responses.readiness_relay, Relay{});
}

TEST(Readiness, ProofsAreTakenFromValidatorsOrFromTheCandidateItself) {
  const protocol::State state = readiness_state({0, 1}, {{2}, {3}});
  const std::map<std::size_t, std::string> signed_proofs = proofs(state, {2});
  Responses responses = Responses::create(Clock::system(), state);

  // A non-validator relaying someone else's proof is refused; the candidate itself is
  // heard, and a validator relaying it again is only noted as holding it.
  EXPECT_EQ(outcome(responses.receive(state, address(3), "readiness", proof_message(2, signed_proofs.at(2)))),
            "stale challenge");
  EXPECT_EQ(outcome(responses.receive(state, address(2), "readiness", proof_message(2, signed_proofs.at(2)))), "ok");
  EXPECT_EQ(responses.ready_proofs, (Signatures{{address(2), signed_proofs.at(2)}}));
  EXPECT_TRUE(responses.readiness_relay.delivered.empty());
  EXPECT_EQ(outcome(responses.receive(state, address(1), "readiness", proof_message(2, "not checked again"))), "ok");
  EXPECT_EQ(responses.ready_proofs, (Signatures{{address(2), signed_proofs.at(2)}}));
  EXPECT_TRUE(responses.readiness_relay.holds(address(1), address(2)));
}

TEST(Readiness, A17thCandidateProofDisplacesOnlyALaterCandidate) {
  // Candidates 1 ... 17 hold positions 0 ... 16 of the pending table.
  std::vector<CandidateKey> candidates;
  std::vector<std::size_t> keys;
  for (std::size_t key = 1; key <= 17; ++key) {
    candidates.push_back({key});
    keys.push_back(key);
  }
  const protocol::State state = readiness_state({0}, candidates);
  const std::map<std::size_t, std::string> signed_proofs = proofs(state, keys);
  Responses responses = Responses::create(Clock::system(), state);
  const std::string& validator = address(0);

  for (std::size_t key = 2; key <= 17; ++key) {
    ASSERT_EQ(outcome(responses.receive(state, validator, "readiness", proof_message(key, signed_proofs.at(key)))),
              "ok");
  }
  ASSERT_EQ(responses.ready_proofs.size(), most_ready_proofs);

  // Position 0 takes the place of position 16.
  EXPECT_EQ(outcome(responses.receive(state, validator, "readiness", proof_message(1, signed_proofs.at(1)))), "ok");
  EXPECT_EQ(responses.ready_proofs.size(), most_ready_proofs);
  EXPECT_TRUE(responses.ready_proofs.contains(address(1)));
  EXPECT_FALSE(responses.ready_proofs.contains(address(17)));

  // Position 16 comes back: the held candidates all come before it, so it is dropped
  // without an error and without being checked.
  EXPECT_EQ(outcome(responses.receive(state, validator, "readiness", proof_message(17, "never checked"))), "ok");
  EXPECT_FALSE(responses.ready_proofs.contains(address(17)));

  // A displacing proof that fails its check displaces nothing.
  Responses full = Responses::create(Clock::system(), state);
  for (std::size_t key = 2; key <= 17; ++key) {
    full.ready_proofs[address(key)] = signed_proofs.at(key);
  }
  EXPECT_EQ(outcome(full.receive(state, validator, "readiness", proof_message(1, signed_proofs.at(2)))), "signature");
  EXPECT_TRUE(full.ready_proofs.contains(address(17)));
}

TEST(Readiness, RelayRoundsRunAtMostEvery100Milliseconds) {
  // Validator 0 holds the proofs of candidates 2 and 3 and relays them to validator 1;
  // nobody is up for promotion, so it signs nothing itself.
  const protocol::State state = readiness_state({0, 1}, {{2}, {3}});
  const std::map<std::size_t, std::string> signed_proofs = proofs(state, {2, 3});
  SimulatedClock time(opened);
  Responses responses = Responses::create(time.clock(), state);
  for (const std::size_t key : {2, 3}) {
    ASSERT_TRUE(responses.receive(state, address(key), "readiness", proof_message(key, signed_proofs.at(key))).ok());
  }

  std::vector<Sent> sent;
  bool accept = false;
  const Send send = [&](const std::string& peer, const Value& message) {
    sent.push_back({peer, message});
    return accept;
  };
  // A peer that is no validator gets nothing.
  const std::vector<std::string> peers = {address(1), address(2)};
  const auto publish = [&] {
    ASSERT_TRUE(responses.publish(state, *test_key(0), send, peers, time.clock().now()).ok());
  };

  publish();  // refused: offered again next round
  time.advance(50ms);
  publish();  // within 100 ms: no round
  time.advance(50ms);
  accept = true;
  publish();
  time.advance(100ms);
  publish();
  time.advance(100ms);
  publish();  // the peer has both
  // Items go out in byte order of their voter.
  const std::size_t lower = address(2) < address(3) ? 2 : 3;
  const std::size_t higher = 5 - lower;
  const Value first = Object{{"readiness", proof_message(lower, signed_proofs.at(lower))}};
  const Value second = Object{{"readiness", proof_message(higher, signed_proofs.at(higher))}};
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].peer, address(1));
  EXPECT_EQ(sent[0].message, first);
  EXPECT_EQ(sent[1].message, first);
  EXPECT_EQ(sent[2].message, second);

  // A fresh session is offered everything again.
  responses.reconnect(address(1));
  time.advance(100ms);
  sent.clear();
  publish();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, first);
}

TEST(Readiness, RegistryItemFollowsTheChallenge) {
  const protocol::State state = readiness_state({0, 1}, {{2}});
  const std::uint64_t after_wait = opened + 12;
  protocol::State v6 = state;
  v6.protocol = protocol::Generation::v6;
  protocol::State unopened = state;
  unopened.challenge.reset();
  unopened.challenge_tip.clear();
  protocol::State ineligible = unopened;
  ineligible.candidates.find(address(2))->eligible = 0;
  protocol::State processed = state;
  processed.registry_period = 1;
  protocol::State later_block = state;
  later_block.time = after_wait + 1;
  protocol::State next_period = state;
  next_period.challenge->period = 2;

  const Value empty_registry = Object{{"registry", 1}, {"ready", Object{}}, {"support", Object{}}};
  struct Row {
    std::string name;
    const protocol::State* state;
    std::uint64_t now;
    std::optional<Value> expected;
  };
  const std::vector<Row> rows = {
      {"period already processed", &processed, after_wait, std::nullopt},
      {"before the first period", &state, testing::genesis_time + 383, std::nullopt},
      {"registry without readiness", &v6, after_wait, Value(Object{{"registry", 1}})},
      {"clock behind the last block", &later_block, after_wait, std::nullopt},
      {"no eligible candidate", &ineligible, after_wait, empty_registry},
      {"challenge needed", &unopened, after_wait, Value(Object{{"challenge", 1}})},
      {"challenge of another period", &next_period, after_wait, std::nullopt},
      {"11 seconds open", &state, opened + 11, std::nullopt},
      {"12 seconds open, no proof", &state, after_wait, empty_registry},
  };
  for (const Row& row : rows) {
    const Responses responses = Responses::create(Clock::system(), *row.state);
    EXPECT_EQ(responses.registry(*row.state, row.now), row.expected) << row.name;
  }

  // Proofs gathered for a tip the state has left behind are not proposed.
  Responses stale = Responses::create(Clock::system(), state);
  stale.readiness_tip = hex_id('8');
  EXPECT_EQ(stale.registry(state, after_wait), std::nullopt);
}

TEST(Readiness, RegistryWaitsForSupportAFifthOfTheValidatorsInSeconds) {
  // Made-up validators: the collector never checks a signature here, the proofs are
  // placed as receive would have stored them.
  struct Row {
    std::size_t validators;
    std::uint64_t wait;
  };
  for (const Row& row : {Row{4, 12}, Row{60, 12}, Row{100, 20}, Row{2000, 192}}) {
    EXPECT_EQ(support_wait(row.validators), row.wait);
    protocol::State state = readiness_state({}, {});
    for (std::size_t i = 0; i < row.validators; ++i) {
      state.validators.insert(made_up(i), protocol::Validator{"key", hex_id('0'), testing::stake});
    }
    const std::string candidate = made_up(100000);
    state.candidates.insert(
        candidate,
        protocol::admission::Candidate{
            .key = "key", .owner = hex_id('1'), .stake = testing::candidate_stake, .eligible = 1, .activation = 2});
    Responses responses = Responses::create(Clock::system(), state);
    ASSERT_TRUE(responses.support_wanted);
    responses.ready_proofs[candidate] = "ready";
    responses.support_proofs[made_up(0)] = "support";

    const Value item =
        Object{{"registry", 1}, {"ready", Object{{candidate, "ready"}}}, {"support", Object{{made_up(0), "support"}}}};
    EXPECT_EQ(responses.registry(state, opened + 11), std::nullopt) << row.validators;
    EXPECT_EQ(responses.registry(state, opened + row.wait - 1), std::nullopt) << row.validators;
    EXPECT_EQ(responses.registry(state, opened + row.wait), item) << row.validators;

    // Support from every validator ends the wait early, never before 12 seconds.
    for (std::size_t i = 0; i < row.validators; ++i) responses.support_proofs[made_up(i)] = "support";
    EXPECT_EQ(responses.registry(state, opened + 11), std::nullopt) << row.validators;
    EXPECT_NE(responses.registry(state, opened + 12), std::nullopt) << row.validators;
  }

  // Without a candidate up for promotion the support is neither awaited nor carried.
  protocol::State state = readiness_state({}, {});
  for (std::size_t i = 0; i < 100; ++i) {
    state.validators.insert(made_up(i), protocol::Validator{"key", hex_id('0'), testing::stake});
  }
  state.candidates.insert(
      made_up(100000), protocol::admission::Candidate{.key = "key", .owner = hex_id('1'), .stake = 1, .eligible = 1});
  Responses responses = Responses::create(Clock::system(), state);
  responses.ready_proofs[made_up(100000)] = "ready";
  responses.support_proofs[made_up(0)] = "support";
  EXPECT_EQ(responses.registry(state, opened + 12),
            Value(Object{{"registry", 1}, {"ready", Object{{made_up(100000), "ready"}}}, {"support", Object{}}}));
}

// Four validators and two candidates, each with its own state and collector, exchange
// proofs over an in-process hub driven by one simulated clock in 100 ms steps. Only
// validators are ready peers, as the node hands them over.
TEST(Readiness, FourValidatorsAndTwoCandidatesProduceTheRegistryItemAfterTheWait) {
  const std::vector<std::size_t> validators = {0, 1, 2, 3};
  const std::vector<CandidateKey> candidates = {{4, 2}, {5, 0}};  // 4 is up for promotion
  SimulatedClock time(opened);

  struct Node {
    std::size_t key;
    protocol::State state;
    Responses responses;
  };
  std::vector<Node> nodes;
  for (const std::size_t key : {0, 1, 2, 3, 4, 5}) {
    protocol::State state = readiness_state(validators, candidates);
    Responses responses = Responses::create(time.clock(), state);
    nodes.push_back({key, std::move(state), std::move(responses)});
  }
  std::vector<std::string> validator_peers;
  for (const std::size_t key : validators) validator_peers.push_back(address(key));

  struct Envelope {
    std::string from;
    std::string to;
    Value message;
  };
  std::deque<Envelope> wire;
  std::optional<Value> item;
  std::uint64_t item_at = 0;
  while (time.clock().now() <= opened + 20 && !item) {
    const std::uint64_t now = time.clock().now();
    for (Node& node : nodes) {
      const std::string& own = address(node.key);
      const Send send = [&](const std::string& peer, const Value& message) {
        wire.push_back({own, peer, message});
        return true;
      };
      std::vector<std::string> peers;
      for (const std::string& peer : validator_peers) {
        if (peer != own) peers.push_back(peer);
      }
      ASSERT_TRUE(node.responses.publish(node.state, *test_key(node.key), send, peers, now).ok());
    }
    for (; !wire.empty(); wire.pop_front()) {
      const Envelope& envelope = wire.front();
      for (Node& node : nodes) {
        if (address(node.key) != envelope.to) continue;
        const auto& [kind, payload] = envelope.message.as_object()->at_index(0);
        ASSERT_EQ(outcome(node.responses.receive(node.state, envelope.from, kind, payload)), "ok");
      }
    }
    // Every validator proposes the same item at the same moment.
    std::optional<Value> first = nodes[0].responses.registry(nodes[0].state, now);
    for (const std::size_t v : validators) EXPECT_EQ(nodes[v].responses.registry(nodes[v].state, now), first);
    if (first) {
      item = first;
      item_at = now;
    }
    time.advance(100ms);
  }

  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item_at, opened + 12);
  const Value& ready = *item->find("ready");
  const Value& support = *item->find("support");
  ASSERT_EQ(ready.as_object()->size(), 2u);
  ASSERT_EQ(support.as_object()->size(), 4u);
  const protocol::State& state = nodes[0].state;
  for (const auto& [voter, proof] : *ready.as_object()) {
    EXPECT_TRUE(state.verify_readiness(voter, 1, *proof.as_string(), false).ok());
  }
  for (const auto& [voter, proof] : *support.as_object()) {
    EXPECT_TRUE(state.verify_readiness(voter, 1, *proof.as_string(), true).ok());
  }
  EXPECT_EQ(item->find("registry")->as_u64(), 1u);
  // The ledger takes the item as a block at that time: candidate 4, supported by every
  // validator, is promoted; candidate 5 has answered once.
  Result<protocol::Proposal> block = state.propose(*item, item_at, Object{});
  ASSERT_TRUE(block.ok()) << block.error().message();
  EXPECT_TRUE(block->state.validators.contains(address(4)));
  EXPECT_EQ(block->state.candidates.find(address(5))->activation, 1u);
  // A candidate relays only its own proof and never gathers others'.
  EXPECT_EQ(nodes[4].responses.ready_proofs.size(), 1u);
  EXPECT_EQ(nodes[5].responses.ready_proofs.size(), 1u);
}

}  // namespace
}  // namespace veloran::responses
