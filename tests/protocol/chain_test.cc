// One chain from a "ZT-mesh-v1" genesis of five equal founders through every generation
// to "ZT-mesh-v10" by real upgrade actions. Every block is proposed, signed by a quorum,
// stored as a record frame, read back and accepted by a verifier built apart from the
// proposer; both must agree after every block, which is also checked here for its
// coins, height, parent, time and activity rows, and refuses a table of actions with
// their exact words without changing. At the end the stored records replay from genesis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "block_fixture.h"
#include "lib/hash.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "support/outcome.h"
#include "wire/record.h"

namespace veloran::protocol {
namespace {

using namespace ledger_fixture;
using namespace block_fixture;
using json::Array;
using json::Object;
using json::Value;
using veloran::testing::hex_id;
using veloran::testing::outcome;

constexpr std::uint64_t step = 300;          // between ordinary blocks: 12 make a window
constexpr std::uint64_t period = 384;        // registry period
constexpr std::uint64_t stage_one = 1920;    // a leak's wait after the last block
constexpr std::uint64_t lock = 1209600;      // an exited stake's lock

// Keys of the story besides the founders'.
constexpr std::size_t claimant = 100;   // pilot claims, then the sender of most transfers
constexpr std::size_t recipient = 101;
constexpr std::size_t early_owner = 102;  // joins the set directly in v5
constexpr std::size_t early_validator = 103;
constexpr std::size_t candidate_base = 104;  // v6 and v7 candidates: owner 104 + 2i, validator 105 + 2i
constexpr std::size_t staker = 120;          // v10: redeems, deposits, cancels, withdraws
constexpr std::size_t staker_validator = 121;
constexpr std::size_t new_owner = 122;  // v10: takes founder 0's validator over
constexpr std::size_t late_claimant = 123;

std::size_t candidate_owner(std::size_t i) { return candidate_base + 2 * i; }
std::size_t candidate_validator(std::size_t i) { return candidate_base + 2 * i + 1; }

std::uint64_t next_nonce(const State& state, std::size_t key) {
  const Account* account = state.accounts.find(address(key));
  return account != nullptr ? account->nonce + 1 : 1;
}

Value upgrade(Generation generation) { return Object{{"upgrade", rules(generation).name}}; }

Value json_transfer(const State& state, std::size_t from, std::size_t to, std::uint64_t amount) {
  json::Object data = action_data(state.chain, "transfer", from, next_nonce(state, from));
  data.set("amount", amount);
  data.set("recipient", address(to));
  return owner_signed(data, from);
}

Value join(const State& state, std::size_t owner, std::size_t validator, std::uint64_t amount, bool granted) {
  json::Object data = action_data(state.chain, "join", owner, next_nonce(state, owner));
  data.set("amount", amount);
  data.set("validator", key_text(validator));
  if (!granted) return sealed(data, {{"signature", owner, "owner"}, {"proof", validator, "possession"}});
  return sealed(data, {{"signature", owner, "owner"}, {"proof", validator, "possession"}, {"grant", 0, "grant"}});
}

Value simple(const State& state, const char* kind, std::size_t owner) {
  return owner_signed(action_data(state.chain, kind, owner, next_nonce(state, owner)), owner);
}

Value redeem(const State& state, std::size_t owner, const std::string& serial) {
  json::Object data = action_data(state.chain, "redeem", owner, next_nonce(state, owner));
  data.set("serial", serial);
  return sealed(data, {{"signature", owner, "owner"}, {"grant", 0, "voucher"}});
}

Value bind(const State& state, std::size_t owner, std::size_t previous, std::size_t validator) {
  json::Object data = action_data(state.chain, "bind", owner, next_nonce(state, owner));
  data.set("previous", key_text(previous));
  data.set("validator", key_text(validator));
  return sealed(data, {{"signature", owner, "owner"},
                       {"proof", validator, "possession"},
                       {"handover", previous, "handover"}});
}

// Stands for the time of the block just made.
constexpr std::uint64_t same_time = 0;

// What must be refused on the state reached, with its word.
struct Refusal {
  std::string name;
  Value action;
  std::uint64_t time;
  std::string expected;
  Value report = Object{};
};

class Chain {
 public:
  Chain() : proposer_(network(Generation::v1)), verifier_(network(Generation::v1)), supply_(proposer_.supply) {}

  const State& state() const { return proposer_; }
  std::uint64_t time() const { return proposer_.time; }

  // Founder validators that give no activity responses.
  void silence(std::size_t key) { silent_.insert(address(key)); }
  void wake(std::size_t key) { silent_.erase(address(key)); }

  struct Options {
    std::vector<std::size_t> leak_signers;  // a leak block: its record is theirs, in round 10^6
    bool compact = false;                    // every validator votes; the stored record is compacted
  };

  // One block: proposed, signed, stored, read back and accepted by the verifier; then
  // the checks every block passes. The refusals are then tried on the new state.
  const Value& block(const Value& action, std::uint64_t time, const Options& options,
                     const std::vector<Refusal>& refusals = {}) {
    SCOPED_TRACE("block " + std::to_string(proposer_.height + 1) + " " + canonical(action).substr(0, 80));
    const Value report = responses_for(action);
    Result<Proposal> proposal = proposer_.propose(action, time, report);
    if (!proposal.ok()) {
      ADD_FAILURE() << "propose: " << proposal.error().message();
      return last_block_;
    }
    const bool leak = !options.leak_signers.empty();
    const std::uint64_t round = leak ? rounds_per_stage : 0;
    Value record = block_fixture::record(proposer_, proposal->block, leak ? options.leak_signers : voters(options),
                                         round);
    if (options.compact) {
      const std::size_t before = record.find("commit")->as_object()->size();
      Result<Value> compacted = proposer_.compact(std::move(record));
      EXPECT_TRUE(compacted.ok());
      record = *std::move(compacted);
      EXPECT_LT(record.find("commit")->as_object()->size(), before) << "nothing compacted";
    }
    Result<std::string> stored = wire::encode_record(record);
    EXPECT_TRUE(stored.ok());
    Result<Value> read = wire::decode_record(*stored, wire::record_frame_limit);
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(*read, record);
    check_cached_payments(proposal->block, time);
    Result<State> accepted = verifier_.accept(*read, time);
    if (!accepted.ok()) {
      ADD_FAILURE() << "accept: " << accepted.error().message();
      return last_block_;
    }
    check_transition(proposal->state, *accepted, proposal->block, report);
    records_.push_back({*std::move(stored), time});
    proposer_ = std::move(proposal->state);
    verifier_ = *std::move(accepted);
    last_block_ = std::move(proposal->block);
    refuse(action, refusals);
    return last_block_;
  }

  const Value& block(const Value& action, std::uint64_t time, const std::vector<Refusal>& refusals = {}) {
    return block(action, time, Options{}, refusals);
  }

  // Ordinary blocks until the window open now has closed.
  void close_window() {
    const std::uint64_t start = proposer_.activity->start;
    while (proposer_.activity->start == start) block(Object{}, time() + step);
  }

  // The stored records read and accepted one by one from genesis, each at its block's
  // time, give the proposer's state; with one byte flipped in the record at `flipped`,
  // the replay stops at that height.
  void replay(std::size_t flipped) const {
    State state = network(Generation::v1);
    for (const auto& [bytes, time] : records_) {
      Result<Value> record = wire::decode_record(bytes, wire::record_frame_limit);
      ASSERT_TRUE(record.ok());
      Result<State> next = state.accept(*record, time);
      ASSERT_TRUE(next.ok()) << "height " << state.height + 1 << ": " << next.error().message();
      state = *std::move(next);
    }
    EXPECT_EQ(state, proposer_);
    EXPECT_EQ(fingerprint(state), fingerprint(proposer_));

    state = network(Generation::v1);
    for (std::size_t i = 0; i < records_.size(); ++i) {
      std::string bytes = records_[i].bytes;
      if (i == flipped) bytes[bytes.size() - 1000] ^= 0x20;  // inside the last signature
      Result<Value> record = wire::decode_record(bytes, wire::record_frame_limit);
      Result<State> next = record.ok() ? state.accept(*record, records_[i].time) : Result<State>(record.error());
      if (i == flipped) {
        EXPECT_FALSE(next.ok()) << "a changed record accepted at height " << i + 1;
        EXPECT_EQ(state.height, flipped);
        return;
      }
      ASSERT_TRUE(next.ok());
      state = *std::move(next);
    }
  }

  std::size_t records() const { return records_.size(); }

 private:
  struct Stored {
    std::string bytes;
    std::uint64_t time;
  };

  // Responses of every validator that is not silent and has yet to answer the window.
  Value responses_for(const Value& action) const {
    if (!proposer_.activity || action.find("leak") != nullptr) return Object{};
    std::vector<std::size_t> due;
    for (const auto& [address, row] : proposer_.activity->rows) {
      if (row.joined <= proposer_.activity->start && !row.responded && !silent_.contains(address) &&
          proposer_.validators.contains(address)) {
        due.push_back(key_of(address));
      }
    }
    return responses(proposer_, due);
  }

  // The largest stakes first, until the round's quorum; every validator to compact.
  std::vector<std::size_t> voters(const Options& options) const {
    std::vector<std::pair<std::uint64_t, std::string>> by_stake;
    for (const auto& [address, v] : proposer_.validators) by_stake.emplace_back(v.stake, address);
    std::sort(by_stake.begin(), by_stake.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::size_t> chosen;
    std::uint64_t sum = 0;
    for (const auto& [stake, address] : by_stake) {
      if (!options.compact && sum >= proposer_.threshold_for(0)) break;
      chosen.push_back(key_of(address));
      sum += stake;
    }
    return chosen;
  }

  // In the generations that cache payments, a preview leaves every payment of a batch
  // in the verifier's cache, and the batch block with its identifier and the state
  // after it in its block cache, so that acceptance neither decodes, rebuilds nor
  // hashes it again. Proposing and previewing a batch block each leave its canonical
  // text and the digest of that text for the one caller that stores it.
  void check_cached_payments(const Value& block, std::uint64_t time) const {
    const Value* batch = block.find("action")->find("batch");
    if (batch == nullptr || !proposer_.batch_enabled()) return;
    const std::string identifier = digest("block", block);
    const BlockText text{canonical(block), sha3_512_hex(canonical(block))};
    EXPECT_EQ(proposer_.block_cache->take_text(identifier), text) << "the proposer's";
    ASSERT_TRUE(verifier_.preview(block, time).ok());
    EXPECT_EQ(verifier_.block_cache->take_text(identifier), text) << "the verifier's";
    EXPECT_EQ(verifier_.block_cache->find(block), identifier);
    // A clone whose ledger differs shares the block cache but is not given its state.
    State changed = verifier_;
    changed.reserve += 1;
    EXPECT_NE(outcome(changed.preview(block, time)), "ok");
    for (const Value& payment : *batch->as_array()) {
      const Value* text = payment.find("payment");
      ASSERT_NE(text, nullptr);
      Result<std::optional<payments::Payment>> cached = verifier_.payment_cache->find(*text->as_string());
      EXPECT_TRUE(cached.ok() && cached->has_value()) << "a payment missing from the cache";
    }
  }

  void check_transition(const State& next, const State& accepted, const Value& block, const Value& report) const {
    EXPECT_EQ(accepted, next);
    EXPECT_EQ(fingerprint(accepted), fingerprint(next));
    EXPECT_EQ(next.supply, supply_);
    EXPECT_EQ(coins(next), supply_);
    EXPECT_EQ(next.height, proposer_.height + 1);
    EXPECT_EQ(*block.find("parent"), Value(proposer_.tip));
    EXPECT_GE(next.time, proposer_.time);
    EXPECT_EQ(next.tip, digest("block", block));
    if (!next.activity) {
      EXPECT_TRUE(next.protocol == Generation::v1 || next.protocol == Generation::v2);
      return;
    }
    // One row per validator; the responders are marked unless the window closed here.
    std::set<std::string> rows;
    for (const auto& [address, row] : next.activity->rows) {
      rows.insert(address);
      EXPECT_LE(row.missed, 3u);
      EXPECT_LE(row.answered, 2u);
      EXPECT_LE(row.joined, next.height);
    }
    std::set<std::string> validators;
    for (const auto& [address, v] : next.validators) validators.insert(address);
    EXPECT_EQ(rows, validators);
    const bool closed = next.activity->start == next.height;
    for (const auto& [voter, signature] : *report.as_object()) {
      EXPECT_EQ(next.activity->rows.find(voter)->responded, !closed) << voter;
    }
    if (closed) {
      EXPECT_EQ(next.activity->tip, next.tip);
    }
  }

  // The step's own refusals and those that hold on every state; none may change it.
  void refuse(const Value& applied, const std::vector<Refusal>& refusals) const {
    std::vector<Refusal> all = refusals;
    all.push_back({"a block before the last", Object{}, time() - 1, "time"});
    all.push_back({"a leak without waiting", Object{{"leak", Object{}}}, time(), "premature leak"});
    all.push_back({"an upgrade to the generation in force", upgrade(proposer_.protocol), time(), "upgrade"});
    if (applied.find("upgrade") != nullptr) all.push_back({"the upgrade again", applied, time(), "upgrade"});
    const std::string before = fingerprint(proposer_);
    for (const Refusal& refusal : all) {
      const std::uint64_t at = refusal.time == same_time ? time() : refusal.time;
      EXPECT_EQ(outcome(proposer_.propose(refusal.action, at, refusal.report)), refusal.expected)
          << refusal.name << " at height " << proposer_.height;
    }
    EXPECT_EQ(fingerprint(proposer_), before);
  }

  State proposer_;
  State verifier_;
  std::uint64_t supply_ = 0;
  std::set<std::string> silent_;
  std::vector<Stored> records_;
  Value last_block_;
};

TEST(WholeChain, FromTheFirstGenerationToTheLast) {
  Chain chain;
  const std::vector<std::size_t> founders = validator_keys();
  const auto later = [&](std::uint64_t seconds = step) { return chain.time() + seconds; };
  const auto period_start = [](std::uint64_t p) { return genesis_time + p * period; };
  const std::string& chain_id = chain.state().chain;
  // The fifth founder never answers: three missed windows make it removable.
  chain.silence(founders[4]);

  // "ZT-mesh-v1" and "ZT-mesh-v2": claims and transfers, no activity yet.
  chain.block(Object{}, later());
  const Value claim = pilot_claim(chain_id, claimant);
  chain.block(claim, later(), {{"the claim again", claim, same_time, "claimed"}});
  EXPECT_EQ(chain.state().accounts.find(address(claimant))->balance, 100000000u);
  chain.block(upgrade(Generation::v2), later());
  const Value by_json = json_transfer(chain.state(), claimant, recipient, 1000000);
  chain.block(by_json, later(), {{"the transfer again", by_json, same_time, "nonce"}});
  const Value binary = binary_transfer(chain_id, claimant, address(recipient), 2000000, 2);
  chain.block(binary, later(), {{"the payment again", binary, same_time, "nonce"}});
  EXPECT_EQ(chain.state().accounts.find(address(recipient))->balance, 3000000u);

  // "ZT-mesh-v3" starts the activity tracker; founders answer each window.
  chain.block(upgrade(Generation::v3), later());
  ASSERT_TRUE(chain.state().activity);
  const Value early_join = join(chain.state(), early_owner, known(early_validator), min_stake, true);
  chain.block(Object{}, later(), {{"a join before anyone is ready", early_join, same_time, "reserve quorum"}});
  chain.close_window();
  chain.block(upgrade(Generation::v4), later());
  chain.close_window();
  const std::string& fifth = address(founders[4]);
  chain.block(upgrade(Generation::v5), later(),
              {{"a removal after two missed windows", Object{{"inactive", fifth}}, same_time, "ineligible exit"}});

  // A leak: three founders sign, the other two lose stake.
  const Value timeouts = leak_votes(chain.state(), {founders[0], founders[1], founders[2]}, rounds_per_stage);
  chain.block(Object{{"leak", timeouts}}, later(stage_one),
              Chain::Options{.leak_signers = {founders[0], founders[1], founders[2]}});
  EXPECT_EQ(chain.state().validators.find(address(founders[3]))->stake, founder_stake - 59604);
  EXPECT_EQ(chain.state().burned, 2u * 59604);
  EXPECT_EQ(chain.state().scores.size(), 2u);

  // Ready founders let a granted join straight into the set.
  chain.block(join(chain.state(), early_owner, early_validator, min_stake, true), later());
  EXPECT_TRUE(chain.state().validators.contains(address(early_validator)));
  chain.close_window();
  const Value removal = Object{{"inactive", fifth}};
  chain.block(removal, later(), {{"the removal again", removal, same_time, "ineligible exit"}});
  EXPECT_FALSE(chain.state().validators.contains(fifth));
  EXPECT_FALSE(chain.state().scores.contains(fifth));
  const std::size_t fifth_owner = founder_owner(4);
  const Exiting exited = *chain.state().exiting.find(address(fifth_owner));
  EXPECT_EQ(exited.amount, founder_stake - 59604);
  EXPECT_EQ(exited.until, chain.time() + lock);
  const Value withdrawal = simple(chain.state(), "withdraw", fifth_owner);
  chain.block(Object{}, later(), {{"a withdrawal a second early", withdrawal, exited.until - 1, "locked"}});
  chain.block(withdrawal, exited.until, {{"the withdrawal again", withdrawal, same_time, "nonce"}});
  EXPECT_EQ(chain.state().accounts.find(address(fifth_owner))->balance, exited.amount);
  // The withdrawn stake funds the candidates of the registry.
  chain.block(json_transfer(chain.state(), fifth_owner, candidate_owner(0), 200000000000), later());
  chain.block(json_transfer(chain.state(), fifth_owner, candidate_owner(1), 100000000000), later());

  // "ZT-mesh-v6": joins deposit; registry blocks admit within the allowance, carry what a
  // candidate did not fit, schedule the eligible and activate them four periods on.
  chain.block(upgrade(Generation::v6), later());
  const std::uint64_t stakes[] = {300000000000, 200000000000, min_stake, min_stake};
  for (std::size_t i = 0; i < 4; ++i) {
    chain.block(join(chain.state(), candidate_owner(i), known(candidate_validator(i)), stakes[i], true), later());
  }
  EXPECT_EQ(chain.state().candidates.size(), 4u);
  chain.block(Object{}, later(), {{"an upgrade while deposits wait", upgrade(Generation::v7), same_time,
                                   "unprocessed deposits"}});
  const std::uint64_t first = chain.state().period_of(chain.time()) + 1;
  chain.block(Object{{"registry", first}}, period_start(first) + 1,
              {{"the registry again", Object{{"registry", first}}, period_start(first) + 2, "registry"}});
  EXPECT_EQ(chain.state().admission_credit, 100000000000u);
  EXPECT_EQ(chain.state().candidates.find(address(candidate_validator(1)))->eligible, 0u);
  chain.block(Object{{"registry", first + 1}}, period_start(first + 1) + 1);
  EXPECT_EQ(chain.state().admission_credit, 0u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(chain.state().candidates.find(address(candidate_validator(i)))->eligible, first + 2);
  }
  chain.block(Object{{"registry", first + 2}}, period_start(first + 2) + 1);
  chain.block(Object{{"registry", first + 3}}, period_start(first + 3) + 1);
  EXPECT_EQ(chain.state().candidates.find(address(candidate_validator(0)))->activation, first + 6);
  EXPECT_EQ(chain.state().candidates.find(address(candidate_validator(3)))->activation, first + 7);
  const std::uint64_t epoch = chain.state().epoch;
  chain.block(Object{{"registry", first + 7}}, period_start(first + 7) + 1);
  EXPECT_TRUE(chain.state().candidates.empty());
  EXPECT_EQ(chain.state().validators.size(), 9u);
  EXPECT_EQ(chain.state().epoch, epoch + 1);

  // "ZT-mesh-v7": a candidate answers three challenges in a row and is promoted with the
  // validators' support.
  chain.block(upgrade(Generation::v7), later());
  chain.close_window();
  chain.block(join(chain.state(), candidate_owner(4), known(candidate_validator(4)), min_stake, true), later());
  const std::uint64_t deposit = chain.state().period_of(chain.time());
  chain.block(Object{{"registry", deposit + 1}, {"ready", Object{}}, {"support", Object{}}},
              period_start(deposit + 1) + 1);
  std::vector<std::size_t> supporters;
  for (const auto& [address, v] : chain.state().validators) supporters.push_back(key_of(address));
  for (std::uint64_t p = deposit + 2; p <= deposit + 4; ++p) {
    chain.block(Object{{"challenge", p}}, period_start(p) + 1,
                {{"the challenge again", Object{{"challenge", p}}, period_start(p) + 2, "challenge"},
                 {"answers too soon", Object{{"registry", p}, {"ready", Object{}}, {"support", Object{}}},
                  period_start(p) + 12, "missing challenge"}});
    const Value answer = readiness(chain.state(), p, {candidate_validator(4)});
    const Value support = p == deposit + 4 ? readiness(chain.state(), p, supporters) : Value(Object{});
    chain.block(Object{{"registry", p}, {"ready", answer}, {"support", support}}, period_start(p) + 14);
  }
  EXPECT_TRUE(chain.state().validators.contains(address(candidate_validator(4))));
  EXPECT_TRUE(chain.state().candidates.empty());

  // "ZT-mesh-v8" and "ZT-mesh-v9": batches; the second preview finds their payments
  // decoded, and a record of a batch is stored compacted.
  chain.block(upgrade(Generation::v8), later());
  const std::uint64_t nonce = next_nonce(chain.state(), claimant);
  const Value batch = Object{{"batch", Array{binary_transfer(chain_id, claimant, address(recipient), 10, nonce),
                                              binary_transfer(chain_id, claimant, address(recipient), 20, nonce + 1),
                                              binary_transfer(chain_id, claimant, address(recipient), 30, nonce + 2)}}};
  chain.block(batch, later(), {{"the batch again", batch, same_time, "nonce"}});
  chain.block(simple(chain.state(), "exit", early_owner), later());
  EXPECT_TRUE(chain.state().exiting.contains(address(early_owner)));
  chain.block(upgrade(Generation::v9), later());
  chain.close_window();
  const Value compacted =
      Object{{"batch", Array{binary_transfer(chain_id, claimant, address(recipient), 40, nonce + 3),
                             binary_transfer(chain_id, claimant, address(recipient), 50, nonce + 4)}}};
  chain.block(compacted, later(), Chain::Options{.leak_signers = {}, .compact = true});

  // "ZT-mesh-v10": the upgrade block lists the stakes waiting to be withdrawn; vouchers,
  // deposits from a balance, a cancelled deposit and a validator handed over.
  const Value& entered = chain.block(upgrade(Generation::v10), later());
  ASSERT_NE(entered.find("legacyExiting"), nullptr);
  EXPECT_NE(entered.find("legacyExiting")->find(address(early_owner)), nullptr);
  chain.block(pilot_claim(chain_id, late_claimant), later());
  const std::string serial = hex_id('9');
  chain.block(redeem(chain.state(), staker, serial), later(),
              {{"a voucher spent", redeem(chain.state(), late_claimant, serial), same_time, "spent"},
               {"a granted join", join(chain.state(), late_claimant, 124, min_stake, true), same_time,
                "funded join disabled"}});
  chain.block(join(chain.state(), staker, known(staker_validator), min_stake, false), later());
  chain.block(simple(chain.state(), "exit", staker), later());
  EXPECT_TRUE(chain.state().candidates.empty());
  const Exiting cancelled = *chain.state().exiting.find(address(staker));
  EXPECT_EQ(cancelled.amount, min_stake);
  chain.block(bind(chain.state(), new_owner, founder_owner(0), founders[0]), later());
  EXPECT_EQ(chain.state().validators.find(address(founders[0]))->owner, address(new_owner));
  const Value payout = simple(chain.state(), "withdraw", staker);
  chain.block(Object{}, later(), {{"a withdrawal at until - 1", payout, cancelled.until - 1, "locked"}});
  chain.block(payout, cancelled.until);
  EXPECT_EQ(chain.state().accounts.find(address(staker))->balance, min_stake);

  EXPECT_EQ(chain.state().protocol, Generation::v10);
  EXPECT_EQ(chain.records(), chain.state().height);
  chain.replay(chain.records() / 2);
}

}  // namespace
}  // namespace veloran::protocol
