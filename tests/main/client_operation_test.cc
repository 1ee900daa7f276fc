// The owner operation asked on the command line: sent once a peer is ready, confirmed
// only by a block that carried it, refused by the checks against the ledger.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "main/client_fixture.h"
#include "protocol/payments/signed_action.h"
#include "replica/fixture.h"
#include "replica/pool.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::app {
namespace {

using json::Object;
using json::Value;
using testing::Running;
using veloran::testing::outcome;

using namespace std::chrono_literals;

// Returns everything `step` printed. A status line that falls due during the step is part of it,
// so callers expecting an exact text first let an uncaptured tick use up the status update at the
// same simulated time.
std::string captured(const std::function<void()>& step) {
  ::testing::internal::CaptureStdout();
  step();
  return ::testing::internal::GetCapturedStdout();
}

// Tells whether the client asked to stop. An error is recorded as a test failure and then counts
// as "go on", so this suits only ticks that must succeed; refusals are compared through outcome
// instead.
bool ticked(Running& run) {
  const Result<bool> stop = run.tick();
  EXPECT_TRUE(stop.ok()) << stop.error().render();
  return stop.ok() && *stop;
}

// Commits a certified block holding `action`, dated one past the state's time so that block times
// keep rising. An empty object stands for a block without an operation.
void commit_block(replica::Node& node, const Value& action) {
  replica::testing::commit(node, replica::testing::certified(node.state, action, node.state.time + 1));
}

// The result points into `action`, which must outlive it and must have a "data" member.
const Value& data_of(const Value& action) { return *action.find("data"); }

TEST(OwnerOperation, ExitSentOnceAPeerIsReadyAndConfirmedByItsBlock) {
  Running run({"--exit"});
  replica::Node& node = *run.node;
  // This tick also prints the first status line. The next one runs at the same simulated time, so
  // its captured output is the sending message alone.
  EXPECT_FALSE(ticked(run)) << "no ready peer yet";
  EXPECT_TRUE(node.pool.empty());
  EXPECT_EQ(*testing::read_json(node.profile.dir + "/wallet-status.json").find("code"), Value())
      << "no pairing code while an owner operation is asked";

  run.ready_peer(1);
  EXPECT_EQ(captured([&] { EXPECT_FALSE(ticked(run)); }), "Заявка отправлена узлам.\n");
  ASSERT_EQ(node.pool.size(), 1u);
  // A copy, so that the action can still be put into a block whatever later ticks and commits do
  // to the pool.
  const Value action = node.pool.begin()->second;
  EXPECT_EQ(*data_of(action).find("kind"), Value("exit"));
  // The owner has done nothing on this ledger before, so its first operation takes nonce 1.
  EXPECT_EQ(*data_of(action).find("nonce"), Value(1));
  // An exit leaves out both fields entirely: find returns no value at all, not a JSON null.
  EXPECT_EQ(data_of(action).find("validator"), nullptr);
  EXPECT_EQ(data_of(action).find("amount"), nullptr);
  EXPECT_EQ(run.client->submitted, 0u);

  // Sent once only; a block that leaves the owner's nonce alone changes nothing.
  run.advance(3s);
  // Three seconds on, the status line is due again. It is printed here, uncaptured, which leaves
  // the capture after the empty block with nothing to show.
  EXPECT_FALSE(ticked(run));
  EXPECT_EQ(node.pool.size(), 1u);
  commit_block(node, Object{});
  EXPECT_EQ(captured([&] { EXPECT_FALSE(ticked(run)); }), "");

  // Only now does a block carry the very action that was sent, so the client reports it and asks
  // to stop.
  commit_block(node, action);
  EXPECT_EQ(captured([&] { EXPECT_TRUE(ticked(run)); }), "Операция владельца подтверждена.\n");
}

TEST(OwnerOperation, NonceTakenByAnotherOperationOfTheOwnerIsNoConfirmation) {
  Running run({"--exit"});
  replica::Node& node = *run.node;
  run.ready_peer(1);
  EXPECT_FALSE(ticked(run));
  ASSERT_EQ(node.pool.size(), 1u);
  // Remembered before the rival is committed, as the pool may have changed by then.
  const std::string ours = node.pool.begin()->first;

  // The same request signed again (signatures are randomised): another identifier that
  // takes the nonce, so ours can never be applied.
  const Result<Value> other = protocol::payments::signed_action(
      node.state.chain, *node.profile.owner, 1, "exit", nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(other.ok());
  // Guards the test itself: with equal identifiers the block would carry our own operation and
  // count as a confirmation.
  ASSERT_NE(replica::transaction_id(*other), ours);
  commit_block(node, *other);
  EXPECT_EQ(outcome(run.tick()), "owner operation not applied");
}

TEST(OwnerOperation, RefusedByTheLedgerState) {
  // Puts stake of the owner in the exiting table, released `from_now` seconds from the simulated
  // present. With 1 the release is still a second away; with -1 it passed a second ago. The sum is
  // signed so that a negative offset works.
  const auto exiting = [](std::int64_t from_now) {
    return [from_now](Running& run) {
      run.node->state.exiting.set(run.node->profile.owner->address(),
                                  protocol::Exiting{.amount = 100000000000,
                                                    .until = static_cast<std::uint64_t>(
                                                        static_cast<std::int64_t>(run.now()) + from_now)});
    };
  };
  // The candidate is filed under the validator's address and only names the owner, so both
  // addresses of the profile matter here.
  const auto pending = [](Running& run) {
    replica::Node& node = *run.node;
    node.state.candidates.insert(node.profile.identity->address(),
                                 protocol::admission::Candidate{.key = "", .owner = node.profile.owner->address(),
                                                                .stake = 100000000000});
  };
  // Sets the owner's balance in the smallest units, of which one ZT has 1000000.
  const auto funded = [](std::uint64_t balance) {
    return [balance](Running& run) {
      run.node->state.accounts.set(run.node->profile.owner->address(), protocol::Account{.balance = balance});
    };
  };
  const char* const foreign = "Для этого залога используйте кошелёк владельца";
  const char* const already = "Заявка на активацию уже подана или валидатор активен";
  // Each row runs one command against one prepared ledger. Exiting stake blocks a join even when
  // its release time has passed, until it is withdrawn. In the last row 200000 ZT are 200000000000
  // units, so a balance of 199999999999 is exactly one unit short.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::size_t> other;  // an observer's profile instead of founder 0's
    std::function<void(Running&)> prepare;
    std::string expected;
  } rows[] = {
      {"exit of an observer", {"--exit"}, 0, nullptr, foreign},
      {"exit of a deposit before staking is enabled", {"--exit"}, 0, pending, foreign},
      {"withdraw with nothing exiting", {"--withdraw"}, std::nullopt, nullptr, "locked"},
      {"withdraw a second before the release", {"--withdraw"}, std::nullopt, exiting(1), "locked"},
      {"join of an active validator", {"--rejoin"}, std::nullopt, nullptr, already},
      {"join of a pending deposit", {"--rejoin"}, 0, pending, already},
      {"join while stake is still exiting", {"--rejoin"}, 0, exiting(-1),
       "Сначала получите разблокированный залог через WITHDRAW"},
      {"join without funds", {"--rejoin"}, 0, nullptr, "Недостаточно ZT для повторного входа"},
      {"join one unit short", {"--rejoin", "--amount", "200000"}, 0, funded(199999999999),
       "Недостаточно ZT для повторного входа"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Running run(row.arguments, row.other);
    // Nothing is sent without a ready peer, so one is there before the tick. The preparation
    // changes ledger tables but neither height nor tip, and the peer's announced head still fits.
    run.ready_peer(1);
    if (row.prepare) row.prepare(run);
    EXPECT_EQ(outcome(run.tick()), row.expected);
    // A refusal happens before sending: the pool stays empty and the client does not regard
    // anything as submitted.
    EXPECT_TRUE(run.node->pool.empty());
    EXPECT_FALSE(run.client->submitted);
  }
}

// The owner holds exactly the stake: 150000 ZT on the command line become 150000000000 units, the
// same as the balance. The join therefore has to pass with nothing left over.
TEST(OwnerOperation, JoinCarriesTheValidatorKeyAndTheStake) {
  Running run({"--rejoin", "--amount", "150000"}, 0);
  replica::Node& node = *run.node;
  // Coins from the undistributed reserve, so the supply still adds up.
  node.state.reserve -= 150000000000;
  node.state.accounts.set(node.profile.owner->address(), protocol::Account{.balance = 150000000000});
  run.ready_peer(1);
  const Result<bool> stop = run.tick();
  ASSERT_TRUE(stop.ok()) << stop.error().render();
  ASSERT_EQ(node.pool.size(), 1u);
  const Value& data = data_of(node.pool.begin()->second);
  EXPECT_EQ(*data.find("kind"), Value("join"));
  EXPECT_EQ(*data.find("nonce"), Value(1));
  EXPECT_EQ(*data.find("amount"), Value(150000000000));
  // Unlike an exit, a join names the validator, with the text form of the identity key and not of
  // the owner's.
  EXPECT_EQ(*data.find("validator"), Value(veloran::testing::key_text(replica::testing::other_identity(0))));
  EXPECT_NE(node.pool.begin()->second.find("proof"), nullptr) << "the validator key proves possession";
}

}  // namespace
}  // namespace veloran::app
