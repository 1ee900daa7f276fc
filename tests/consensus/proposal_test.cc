// The leader's proposal on genesis states that can build and preview real blocks: when
// it gives up, what it re-proposes, how it stamps and paces, the leak action, the batch,
// and the second attempt after "reserve quorum".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "consensus/consensus.h"
#include "engine_fixture.h"
#include "lib/clock.h"
#include "protocol/payments/signed_action.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::consensus {
namespace {

using json::Object;
using json::Value;
using protocol::Generation;
using testing::Node;
using veloran::testing::outcome;
using veloran::testing::test_key;

using testing::address;

// An action that is present but has no content. Passing its address differs from passing nullptr:
// in round 0 the leader proposes nothing for nullptr and an empty block for this. It has static
// storage, so the table rows further down may hold references to it.
const Value empty = Object{};

constexpr std::uint64_t payer_funds = 1000000;

// A genesis_state on which key 100 holds coins of the reserve.
protocol::State funded_genesis(Generation generation = Generation::v10) {
  protocol::State state = testing::genesis_state(generation);
  // The reserve gives up exactly what the account receives, so the total number of coins stays
  // that of the plain genesis state.
  state.reserve -= payer_funds;
  state.accounts.set(test_key(100)->address(), protocol::Account{payer_funds, 0, false});
  return state;
}

// Two transfers of key 100 on funded_genesis, signed once.
const Value& batch_of_two() {
  // Built on first use and then shared, so the signing happens once and the returned reference
  // stays valid. The lambda has to return a Value, which rules out a fatal assertion inside it; a
  // failed signing yields null instead.
  static const Value batch = [] {
    // The chain is read from the v10 genesis, while the last row of the storing test proposes the
    // same batch on a v8 one.
    const std::string chain = funded_genesis().chain;
    json::Array transfers;
    // One payer signs both transfers, so each takes a nonce of its own, in rising order. Together
    // they move 2000 of the payer's 1000000 coins.
    for (const std::uint64_t nonce : {1, 2}) {
      Result<Value> transfer = protocol::payments::signed_action(chain, *test_key(100), nonce, "transfer", nullptr,
                                                                 1000, test_key(101)->address());
      if (!transfer.ok()) return Value();
      transfers.push_back(*std::move(transfer));
    }
    return Value(Object{{"batch", std::move(transfers)}});
  }();
  return batch;
}

// The proposal this engine signed in the current round, or null.
const Value& own_proposal(const Consensus& engine) { return member(member(engine.checkpoint(), "signed"), "proposal"); }

// Records the round's proposal of `block` with the prepares of keys 0 - 2, giving the
// engine a valid proof of that round.
void prepared(Consensus& engine, std::uint64_t round, const Value& block, const std::string& value) {
  // The proposal is recorded before its votes. A fatal assertion in a helper leaves only the
  // helper, so after a failure here the calling test still runs on.
  ASSERT_TRUE(testing::record_proposal(engine, round, block, value).ok());
  // Three votes are enough on the default genesis state. With five validators, as in the leak
  // test, three hold 3/5 of the stake, which is below 2/3, and in an ordinary round would give no
  // proof.
  for (std::size_t key = 0; key < 3; ++key) {
    ASSERT_TRUE(testing::record_vote(engine, Kind::prepare, round, key, value).ok());
  }
}

class ProposalTest : public ::testing::Test {
 protected:
  // Ten seconds past the genesis time, so that a block stamped with the present moment can be told
  // from the blocks that tests build for +3 or +5 seconds.
  SimulatedClock time{testing::start_time + 10};
  const protocol::State state = testing::genesis_state(Generation::v6);
};

TEST_F(ProposalTest, NothingToProposeUntilAnActionArrives) {
  Node node(state, testing::leader_key(state), time.clock());
  Consensus& engine = node.engine;
  ASSERT_EQ(outcome(engine.propose(nullptr)), "ok");
  EXPECT_TRUE(own_proposal(engine).is_null()) << "round 0 without an action: nothing";

  // The call that proposed nothing did not use up the round: the same engine can still propose in
  // round 0 once an action is given.
  ASSERT_EQ(outcome(engine.tick(&empty, empty, nullptr)), "ok");
  const Value& proposal = own_proposal(engine);
  ASSERT_TRUE(member(proposal, "signature").is_string());
  // -1 says that no earlier round was prepared, and the proof is empty to match. Round 0 also has
  // no preceding round whose timeouts it could carry.
  EXPECT_EQ(member(proposal, "valid"), Value(-1));
  EXPECT_EQ(member(proposal, "proof"), Value(Object{}));
  EXPECT_EQ(member(proposal, "timeouts"), Value(Object{}));
  const Value& block = member(proposal, "block");
  EXPECT_EQ(member(block, "action"), Value(Object{}));
  EXPECT_EQ(member(block, "time"), Value(testing::start_time + 10)) << "the later of now and the last block";
  ASSERT_TRUE(engine.tallies().contains(0));
  // Votes name a block by the tip the chain would have after it. Previewing the block outside the
  // engine must therefore give the very value the engine tallies it under.
  EXPECT_EQ(engine.tallies().at(0).value, state.preview(block, time.clock().now())->tip);
  EXPECT_TRUE(member(member(member(engine.checkpoint(), "signed"), "prepare"), "signature").is_string())
      << "the leader prepares its own proposal in the same tick";
}

TEST_F(ProposalTest, AnOutletTakesTheOwnProposalBeforeTheOwnPrepareIsSigned) {
  Node node(state, testing::leader_key(state), time.clock());
  Consensus& engine = node.engine;
  std::vector<std::string> handed;
  bool prepared_first = false;
  const Outlet early = [&](std::vector<Message> messages) {
    // Looked up inside the callback, because once the tick is over the prepare slot is filled
    // whichever step came first.
    prepared_first = member(member(engine.checkpoint(), "signed"), "prepare").is_object();
    for (const Message& message : messages) handed.push_back(*member(*message, "kind").as_string());
  };
  ASSERT_EQ(outcome(engine.tick(&empty, empty, nullptr, early)), "ok");
  EXPECT_EQ(handed, std::vector<std::string>{"proposal"});
  EXPECT_FALSE(prepared_first) << "the proposal leaves before the prepare's slot is taken";
  // What went through the outlet is not queued a second time, so the drain holds the prepare
  // alone.
  const std::vector<Message> rest = engine.drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(member(*rest[0], "kind"), Value("prepare"));

  // Without a proposal of its own to make, the outlet is not called.
  handed.clear();
  ASSERT_EQ(outcome(engine.tick(&empty, empty, nullptr, early)), "ok");
  EXPECT_TRUE(handed.empty());
}

// A follower hands the proposal it received to the outlet while its own prepare is
// signed: the unsigned prepare is on disk by then, and the prepare comes after.
TEST_F(ProposalTest, AnOutletTakesTheReceivedProposalWhileTheOwnPrepareIsSigned) {
  Node leader(state, testing::leader_key(state), time.clock());
  Node follower(state, testing::follower_key(state), time.clock());
  ASSERT_EQ(outcome(leader.engine.tick(&empty, empty, nullptr)), "ok");
  const std::vector<Message> sent = leader.engine.drain();
  ASSERT_FALSE(sent.empty());
  // The leader queues its proposal ahead of its prepare, so the first message is the one the
  // follower needs.
  ASSERT_EQ(outcome(follower.engine.receive(*sent[0])), "ok");

  std::vector<std::string> handed;
  // Both stay null if the outlet is not called, and the is_object assertion below then fails. They
  // capture the same slot at the moment of the handover, once from memory and once as read back
  // from the journal.
  Value slot_then;
  Value stored_then;
  const Outlet early = [&](std::vector<Message> messages) {
    slot_then = member(member(follower.engine.checkpoint(), "signed"), "prepare");
    stored_then = member(member(testing::stored_checkpoint(follower), "signed"), "prepare");
    for (const Message& message : messages) handed.push_back(*member(*message, "kind").as_string());
  };
  ASSERT_EQ(outcome(follower.engine.tick(&empty, empty, nullptr, early)), "ok");
  EXPECT_EQ(handed, std::vector<std::string>{"proposal"});
  ASSERT_TRUE(slot_then.is_object());
  EXPECT_EQ(slot_then.find("signature"), nullptr) << "handed before the prepare is signed";
  EXPECT_EQ(stored_then, slot_then) << "and once the unsigned prepare is on disk";
  const std::vector<Message> rest = follower.engine.drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(member(*rest[0], "kind"), Value("prepare"));
  EXPECT_TRUE(member(*rest[0], "signature").is_string());
}

// What a leader or a follower prepares it has stored first: the proposal in its
// journal, with or without the payload table. A batch block's text, made when the
// block was identified, is taken from the block cache for it.
TEST_F(ProposalTest, AFollowerStoresTheProposalItPrepares) {
  // The genesis column is a function so that each node can get a state built from scratch. The
  // action column is a reference, bound to the namespace constant or to the static batch, both of
  // which outlive the table.
  const struct {
    const char* name;
    std::function<protocol::State()> genesis;
    const Value& action;
  } rows[] = {{"ZT-mesh-v6", [] { return testing::genesis_state(Generation::v6); }, empty},
              {"ZT-mesh-v10", [] { return testing::genesis_state(Generation::v10); }, empty},
              {"a batch", [] { return funded_genesis(); }, batch_of_two()},
              {"a batch without the payload table", [] { return funded_genesis(Generation::v8); }, batch_of_two()}};
  for (const auto& row : rows) {
    const char* const name = row.name;
    // Built apart: clones of one state would share its block cache.
    const protocol::State genesis = row.genesis();
    Node leader(genesis, testing::leader_key(genesis), time.clock());
    // The second build has the same content as the first, so a follower key worked out from the
    // leader's state fits it too.
    Node follower(row.genesis(), testing::follower_key(genesis), time.clock());
    ASSERT_EQ(outcome(leader.engine.tick(&row.action, empty, nullptr)), "ok") << name;
    const std::vector<Message> sent = leader.engine.drain();
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(member(*sent[0], "kind"), Value("proposal"));
    const Value& block = member(*sent[0], "block");
    ASSERT_EQ(member(block, "action"), row.action) << name;
    const std::string value = leader.engine.tallies().at(0).value;
    ASSERT_EQ(outcome(follower.engine.receive(*sent[0])), "ok") << name;
    // The prepare is made in the tick, not on reception. The follower does not lead round 0, so
    // the action passed along is not turned into a proposal of its own.
    ASSERT_EQ(outcome(follower.engine.tick(&row.action, empty, nullptr)), "ok") << name;
    // The two nodes keep the proposal in different places: the leader under "signed", the follower
    // in the checkpoint's own "proposal" field. Either copy must equal the message as it was sent,
    // signature included.
    EXPECT_EQ(member(member(testing::stored_checkpoint(leader), "signed"), "proposal"), *sent[0]) << name;
    const Value stored = testing::stored_checkpoint(follower);
    EXPECT_EQ(member(stored, "proposal"), *sent[0]) << name;
    EXPECT_TRUE(member(member(member(stored, "signed"), "prepare"), "signature").is_string()) << name;
    for (const Node* node : {&leader, &follower}) {
      // Building a batch block leaves its text under this key, as the next test shows, so an empty
      // answer in the batch rows means that storing the proposal has used the text up.
      EXPECT_FALSE(node->engine.state().block_cache->take_text(value).has_value()) << name << ": left in the cache";
    }
  }
}

// The text a batch block leaves in the block cache is exactly the journal's stored form
// of it.
TEST_F(ProposalTest, ABatchBlocksTextIsItsStoredForm) {
  const protocol::State genesis = funded_genesis();
  Result<protocol::Proposal> built = genesis.propose(batch_of_two(), testing::start_time, empty);
  ASSERT_TRUE(built.ok());
  // The key is the tip of the state after the block, the same value that votes on the block name.
  std::optional<protocol::BlockText> text = genesis.block_cache->take_text(built->state.tip);
  ASSERT_TRUE(text.has_value());
  const journal::Stored form = journal::stored_form(built->block);
  EXPECT_EQ(text->bytes, form.bytes);
  EXPECT_EQ(text->digest, form.digest);
}

TEST_F(ProposalTest, WithoutAnActionThePreviousRoundsBlockIsRepeated) {
  Node node(state, testing::leader_key(state, 5), time.clock());
  Consensus& engine = node.engine;
  // Stamped +5 while the clock shows +10: a newly built block would carry another time and fail
  // the comparison below.
  Result<protocol::Proposal> built = state.propose(empty, testing::start_time + 5, empty);
  ASSERT_TRUE(built.ok());
  ASSERT_EQ(outcome(engine.enter(4, Object{})), "ok");
  // Only the proposal is recorded, without prepares. Round 4 thus leaves a block to repeat but no
  // proof, which is why the repeat in round 5 goes out with valid -1 and an empty proof.
  ASSERT_TRUE(testing::record_proposal(engine, 4, built->block, built->state.tip).ok());
  ASSERT_EQ(outcome(engine.enter(5, Object{})), "ok");
  ASSERT_EQ(outcome(engine.propose(nullptr)), "ok");
  const Value& proposal = own_proposal(engine);
  EXPECT_EQ(member(proposal, "block"), built->block);
  EXPECT_EQ(member(proposal, "valid"), Value(-1));
  EXPECT_EQ(member(proposal, "proof"), Value(Object{}));
  EXPECT_EQ(engine.tallies().at(5).value, built->state.tip);
}

TEST_F(ProposalTest, APreparedValueIsProposedAgainWithItsProof) {
  // Again stamped +5 against a clock at +10. The tick below also gets an action, so the leader has
  // a real choice between a new block and the prepared one.
  Result<protocol::Proposal> built = state.propose(empty, testing::start_time + 5, empty);
  ASSERT_TRUE(built.ok());
  const std::string value = built->state.tip;

  Node node(state, testing::leader_key(state, 7), time.clock());
  Consensus& engine = node.engine;
  ASSERT_EQ(outcome(engine.enter(3, Object{})), "ok");
  prepared(engine, 3, built->block, value);
  // Copied, not referenced, because the checkpoint goes on changing when round 7 is entered.
  const Value proof = member(member(engine.checkpoint(), "valid"), "proof");
  ASSERT_EQ(outcome(engine.enter(7, Object{})), "ok");
  ASSERT_EQ(outcome(engine.tick(&empty, empty, nullptr)), "ok");
  const Value& proposal = own_proposal(engine);
  EXPECT_EQ(member(proposal, "block"), built->block) << "not a new block from the action";
  // The round in which the prepares were collected, not the round before the present one: the
  // engine went from round 3 straight to round 7.
  EXPECT_EQ(member(proposal, "valid"), Value(3));
  EXPECT_EQ(member(proposal, "proof"), proof);
  EXPECT_EQ(engine.tallies().at(7).value, value);

  // The proof has to come from a strictly earlier round. Above, 3 is less than 7 and passes; here
  // proof and proposal would both be of round 7, and the leader gets an error, not a quiet ok.
  Node same_round(state, testing::leader_key(state, 7), time.clock());
  ASSERT_EQ(outcome(same_round.engine.enter(7, Object{})), "ok");
  prepared(same_round.engine, 7, built->block, value);
  EXPECT_EQ(outcome(same_round.engine.propose(nullptr)), "proof must predate proposal");
}

TEST_F(ProposalTest, RegistryAndChallengeActionsCarryThePeriodOfTheBlock) {
  time.advance(std::chrono::seconds(990));  // 1000 s after the genesis: period 2
  // v6: the registry stamp is rewritten; without candidates the registry is not due,
  // which the rewritten action shows ("fields" had it stayed as given).
  Node registry(state, testing::leader_key(state), time.clock());
  // Stamp 0 is not the present period 2, and the additional field "x" is what would draw the
  // answer "fields" if the action were passed on unchanged.
  const Value stamped = Object{{"registry", 0}, {"x", 1}};
  EXPECT_EQ(outcome(registry.engine.tick(&stamped, empty, nullptr)), "registry");

  // v8: a stamp of another period gives up.
  const protocol::State v8 = testing::genesis_state(Generation::v8);
  Node challenge(v8, testing::leader_key(v8), time.clock());
  // The stamp says period 1 while the clock is in period 2. Giving up here means that the tick
  // succeeds and the round stays without a proposal; there is no fallback to an empty block.
  const Value early = Object{{"challenge", 1}};
  ASSERT_EQ(outcome(challenge.engine.tick(&early, empty, nullptr)), "ok");
  EXPECT_TRUE(own_proposal(challenge.engine).is_null());
}

TEST_F(ProposalTest, AnUpgradeIntoTheLeakGenerationsIsDroppedInRecoveryRounds) {
  time.advance(std::chrono::seconds(1200));  // stage 1 of "ZT-mesh-v4"
  const protocol::State v4 = testing::genesis_state(Generation::v4);
  Node node(v4, testing::leader_key(v4, 1000001), time.clock());
  Consensus& engine = node.engine;
  ASSERT_EQ(outcome(engine.enter(1000001, Object{})), "ok");
  const Value upgrade = Object{{"upgrade", "ZT-mesh-v5"}};
  // Unlike the challenge above, a dropped upgrade does not cost the leader its proposal: the
  // action is replaced by an empty one and the block still goes out.
  ASSERT_EQ(outcome(engine.tick(&upgrade, empty, nullptr)), "ok");
  EXPECT_EQ(member(member(own_proposal(engine), "block"), "action"), Value(Object{}));
}

TEST_F(ProposalTest, RecoveryWindowsArePaced) {
  time.advance(std::chrono::seconds(1920));  // stage 1
  const protocol::State v5 = testing::genesis_state(Generation::v5);
  Node node(v5, testing::leader_key(v5, 1000000), time.clock(), std::chrono::seconds(30));
  Consensus& engine = node.engine;
  ASSERT_EQ(outcome(engine.enter(1000000, Object{})), "ok");
  time.advance(std::chrono::milliseconds(2999));
  // Waiting is not an error. The tick answers ok and a later one tries again. The clock was
  // advanced after the round was entered, so 2999 ms have passed in it; one more makes 3000, and
  // the limit itself is enough.
  ASSERT_EQ(outcome(engine.tick(&empty, empty, nullptr)), "ok");
  EXPECT_TRUE(own_proposal(engine).is_null()) << "within the first 3 s of the round";
  time.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(outcome(engine.tick(&empty, empty, nullptr)), "ok");
  EXPECT_TRUE(member(own_proposal(engine), "signature").is_string());
}

TEST_F(ProposalTest, PresenceWithoutAnOrdinaryQuorumProposesALeak) {
  // Five validators: three present hold three fifths of the stake but not two thirds.
  const protocol::State v5 = testing::genesis_state(Generation::v5, 5);
  time.advance(std::chrono::seconds(2304));  // stage 2
  struct Case {
    std::uint64_t round;
    std::optional<std::uint64_t> leak_round;
  };
  // The first window's leak carries no round, the second names the first round of its window,
  // 2000000. Each case gets a new node, but the clock is shared and keeps the three seconds added
  // by the case before.
  for (const Case c : {Case{1000003, std::nullopt}, Case{2000003, 2000000}}) {
    const std::size_t own = testing::leader_key(v5, c.round);
    Node node(v5, own, time.clock());
    Consensus& engine = node.engine;
    // The last round before the window: 1000003 - 3 - 1 = 999999, and 2000003 - 3 - 1 = 1999999.
    // Timeouts of that round are what counts as presence.
    const std::uint64_t window_end = c.round - c.round % 1000000 - 1;
    std::vector<std::size_t> present{own};
    // Fills up to three distinct keys, the leader's first. If the leader is key 1, the result is
    // 1, 0, 2; if it is key 4, the result is 4, 0, 1.
    for (std::size_t key = 0; present.size() < 3; ++key) {
      if (key != own) present.push_back(key);
    }
    std::vector<std::pair<std::size_t, std::string>> jobs;
    for (std::size_t key : present) {
      jobs.emplace_back(key, *engine.statement(Kind::timeout, window_end, address(key), {}, {}));
    }
    const std::vector<std::string> signatures = testing::sign_all(jobs);
    Object presence;
    for (std::size_t i = 0; i < present.size(); ++i) {
      presence.set(address(present[i]), signatures[i]);
      Value timeout = testing::with_signature(engine.vote(Kind::timeout, window_end, address(present[i])),
                                              signatures[i]);
      ASSERT_EQ(outcome(engine.receive(std::move(timeout))), "ok");
    }
    ASSERT_EQ(engine.round(), window_end + 1) << "the present timeouts moved the engine into the window";
    // Moving on inside the window must keep the presence gathered at its start, as the next line
    // checks; the leak is built from it.
    ASSERT_EQ(outcome(engine.enter(c.round, Object{})), "ok");
    ASSERT_EQ(member(engine.checkpoint(), "presence"), Value(presence));
    time.advance(std::chrono::seconds(3));  // past the pacing
    // No action is passed, so the leak asserted below comes from the engine itself.
    ASSERT_EQ(outcome(engine.propose(nullptr)), "ok");
    Object action{{"leak", presence}};
    if (c.leak_round) action.set("leakRound", *c.leak_round);
    EXPECT_EQ(member(member(own_proposal(engine), "block"), "action"), Value(action)) << "round " << c.round;
  }
}

TEST_F(ProposalTest, TheLeaderProposesThePreferredBatch) {
  // Stamped +3, neither the clock's time nor that of the last block. The tick receives an action
  // as well, and the comparison shows that the ready block wins over it.
  Result<protocol::Proposal> batch = state.propose(empty, testing::start_time + 3, empty);
  ASSERT_TRUE(batch.ok());
  Node node(state, testing::leader_key(state), time.clock());
  Consensus& engine = node.engine;
  ASSERT_EQ(outcome(engine.tick(&empty, empty, &batch->block)), "ok");
  EXPECT_EQ(member(own_proposal(engine), "block"), batch->block);

  Node refused(state, testing::leader_key(state), time.clock());
  // The time is text where an integer is needed. The refusal comes back to the caller; the action
  // passed beside it does not silently take the block's place.
  const Value broken = Object{{"time", "soon"}};
  EXPECT_EQ(outcome(refused.engine.tick(&empty, empty, &broken)), "integer") << "a batch that does not preview";
}

TEST_F(ProposalTest, AReserveQuorumRefusalFallsBackToAnEmptyBlock) {
  // A join outside the registry generations needs ready stake above two thirds; the
  // tracker that the first block starts has none yet.
  const protocol::State genesis = testing::genesis_state(Generation::v5);
  Result<protocol::Proposal> first = genesis.propose(empty, testing::start_time, empty);
  ASSERT_TRUE(first.ok());
  const protocol::State& height_one = first->state;
  Result<Value> join = protocol::payments::signed_action(height_one.chain, *test_key(8), 1, "join", test_key(9).get(),
                                                         protocol::min_stake, std::nullopt);
  ASSERT_TRUE(join.ok());
  // The refusal is first shown on the state alone. The engine's tick below answers ok for the same
  // action, so without this line a join that was never refused could go unnoticed.
  ASSERT_EQ(outcome(height_one.propose(*join, testing::start_time + 10, empty)), "reserve quorum");

  Node node(height_one, testing::leader_key(height_one), time.clock());
  ASSERT_EQ(outcome(node.engine.tick(&*join, empty, nullptr)), "ok");
  EXPECT_EQ(member(member(own_proposal(node.engine), "block"), "action"), Value(Object{}));

  Node other(height_one, testing::leader_key(height_one), time.clock());
  // The second attempt with an empty action is reserved for "reserve quorum". Retrying after other
  // errors as well would hide a bad action behind an empty block.
  const Value unknown = Object{{"upgrade", "ZT-mesh-v9"}};
  EXPECT_EQ(outcome(other.engine.tick(&unknown, empty, nullptr)), "upgrade") << "any other refusal is returned";
}

}  // namespace
}  // namespace veloran::consensus
