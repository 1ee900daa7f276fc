#include "fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "consensus/journal/journal.h"
#include "crypto/address.h"
#include "crypto/base64.h"
#include "lib/hash.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "lib/worker_pool.h"
#include "profile/database.h"
#include "protocol/payments/signed_action.h"
#include "protocol/values.h"
#include "support/keys.h"

namespace veloran::branches::testing {

namespace {

// Aborts instead of recording a test failure, since the helpers must return a value and have none
// to give. Being noreturn, it also lets key_of end without a return statement.
[[noreturn]] void stop(const std::string& what, const Error& error) {
  std::fprintf(stderr, "branch fixture: %s: %s\n", what.c_str(), error.message().c_str());
  std::abort();
}

// Takes the result by value so that move-only contents, such as a database or a statement, can be
// moved out to the caller.
template <class T>
T must(std::string_view what, Result<T> result) {
  if (!result.ok()) stop(std::string(what), result.error());
  return std::move(result).value();
}

void must(std::string_view what, const Status& status) {
  if (!status.ok()) stop(std::string(what), status.error());
}

std::string key_text(std::size_t key) { return crypto::b64(veloran::testing::test_key(key)->public_key()); }

// The same signer supplies both the address in the statement and the signing key; if the two
// differed, the signature would not belong to the address it names.
json::Value signed_message(const choice::Choice& tree, std::string_view kind, std::uint64_t slot,
                           std::string_view tip, std::size_t signer) {
  const std::string bytes = must("statement", tree.statement(kind, slot, tip, address(signer)));
  return signature(signer, bytes);
}

}  // namespace

const std::string& address(std::size_t key) { return veloran::testing::test_key(key)->address(); }

// Searches upward from key 0, so a leader in a network of four is found within four tries. The
// bound of 100 is where the owner keys begin.
std::size_t key_of(std::string_view wanted) {
  for (std::size_t key = 0; key < 100; ++key) {
    if (address(key) == wanted) return key;
  }
  stop("key_of", fail("no validator key has this address"));
}

protocol::State network(std::size_t validators) {
  json::Array founders;
  for (std::size_t i = 0; i < validators; ++i) {
    founders.push_back(
        json::Object{{"owner", key_text(owner_key(i))}, {"validator", key_text(i)}, {"stake", founder_stake}});
  }
  const json::Value document = json::Object{{"protocol", "ZT-mesh-v2"},
                                            {"algorithm", "ML-DSA-87+SLH-DSA-SHA2-256f/AND"},
                                            {"network", sha3_512_hex("branch fixture network")},
                                            {"time", genesis_time},
                                            {"reserve", 100 * founder_stake},
                                            {"faucet", key_text(faucet_key)},
                                            {"founders", std::move(founders)}};
  protocol::State state = must("genesis", protocol::State::from_genesis(document));
  // The genesis document names an older protocol, so the generation is switched by hand once the
  // state exists.
  state.protocol = protocol::Generation::v5;
  for (std::size_t payer = 0; payer < payers; ++payer) {
    // The funds are taken out of the reserve, not created: four payers move 4 * 1000000000 from a
    // reserve of 100 * founder_stake, and the total stays the same. The invariants are checked
    // after these direct edits.
    state.reserve -= payer_funds;
    state.accounts.set(address(payer_key(payer)), protocol::Account{payer_funds, 0, false});
  }
  must("invariants", state.invariants());
  return state;
}

json::Value transfer(const std::string& chain, std::size_t payer, std::uint64_t nonce, std::uint64_t amount,
                     std::string recipient) {
  static std::mutex mutex;
  static std::map<std::string, json::Value> made;
  // The name holds each argument that shapes the action, so a call that differs in any of them,
  // such as nonce 2 after nonce 1, gets a transfer of its own.
  const std::string name = chain + std::to_string(payer) + "/" + std::to_string(nonce) + "/" +
                           std::to_string(amount) + "/" + recipient;
  {
    const std::lock_guard hold(mutex);
    if (const auto found = made.find(name); found != made.end()) return found->second;
  }
  json::Value action = must("transfer", protocol::payments::signed_action(
                                            chain, *veloran::testing::test_key(payer_key(payer)), nonce, "transfer",
                                            nullptr, amount, std::string_view(recipient)));
  const std::lock_guard hold(mutex);
  // Two threads may both miss the cache and both sign. try_emplace keeps the entry stored first,
  // so both return the same action even if signing twice gives different bytes.
  return made.try_emplace(name, std::move(action)).first->second;
}

std::string tx_of(const json::Value& operation) { return digest("tx", operation); }

std::string payment_of(const json::Value& operation) { return must("payment", crypto::payment_id(operation)); }

std::string signature(std::size_t key, std::string_view bytes) {
  static std::mutex mutex;
  static std::map<std::pair<std::size_t, std::string>, std::string> made;
  // The hash stands in for the signed bytes, which keeps the cache keys short however long the
  // statement is.
  std::pair<std::size_t, std::string> name(key, sha3_512_hex(bytes));
  {
    const std::lock_guard hold(mutex);
    if (const auto found = made.find(name); found != made.end()) return found->second;
  }
  // Signed outside the lock, so that other keys sign meanwhile.
  std::string signed_bytes = must("signature", veloran::testing::test_key(key)->sign64(bytes));
  const std::lock_guard hold(mutex);
  return made.try_emplace(std::move(name), std::move(signed_bytes)).first->second;
}

Signed block_signed_by(const choice::Choice& tree, const protocol::State& parent, std::uint64_t slot,
                       std::size_t signer, const json::Value& action) {
  protocol::Proposal proposal = must("propose", parent.propose(action, slot * slot_seconds, json::Object{}));
  // Copied before proposal.state is moved into the result, because the signature and the returned
  // tip both need it.
  std::string tip = proposal.state.tip;
  json::Value message = json::Object{{"block", std::move(proposal.block)},
                                     {"signature", signed_message(tree, "block", slot, tip, signer)}};
  return Signed{std::move(message), std::move(tip), std::move(proposal.state)};
}

Signed branch_block(const choice::Choice& tree, const protocol::State& parent, std::uint64_t slot,
                    const json::Value& action) {
  // The tree names the leader by address while signing needs a key number, hence the lookup
  // through key_of.
  return block_signed_by(tree, parent, slot, key_of(must("leader", tree.leader(slot))), action);
}

// Works in two passes, since each tip depends on the block before it but signing does not. The
// first pass proposes the blocks in order and collects their statements, presign() signs them in
// parallel, and the second pass builds the blocks again and finds the signatures cached. With
// first 10 and count 3, states[0] is the parent, states[1] the state after slot 10, and the blocks
// take slots 10, 11 and 12.
std::vector<Signed> chain(const choice::Choice& tree, const protocol::State& parent, std::uint64_t first,
                          std::size_t count) {
  std::vector<protocol::State> states{parent};
  std::vector<std::pair<std::size_t, std::string>> wanted;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t slot = first + i;
    protocol::Proposal proposal = must("propose", states.back().propose(json::Object{}, slot * slot_seconds,
                                                                         json::Object{}));
    const std::size_t leader = key_of(must("leader", tree.leader(slot)));
    // Must match the statement that signed_message() asks for. Any difference would miss the
    // cache, and the second pass would sign one block at a time.
    wanted.emplace_back(leader, must("statement", tree.statement("block", slot, proposal.state.tip, address(leader))));
    states.push_back(std::move(proposal.state));
  }
  presign(wanted);
  std::vector<Signed> blocks;
  for (std::size_t i = 0; i < count; ++i) blocks.push_back(branch_block(tree, states[i], first + i));
  return blocks;
}

void presign(const std::vector<std::pair<std::size_t, std::string>>& wanted) {
  // The signatures are dropped here because only the cache entries matter. A signing error aborts
  // inside signature(), so the jobs themselves report success.
  must("presign", WorkerPool::shared().run(wanted.size(), [&](std::size_t i) -> Status {
    (void)signature(wanted[i].first, wanted[i].second);
    return {};
  }));
}

// Hashes the block member alone, so the same block signed by another key keeps its tip.
std::string tip_of(const json::Value& message) { return digest("block", protocol::member_or_null(message, "block")); }

json::Value head_vote(const choice::Choice& tree, std::size_t voter, std::uint64_t slot, std::string_view tip) {
  return json::Object{{"slot", slot},
                      {"tip", tip},
                      {"voter", address(voter)},
                      {"signature", signed_message(tree, "head", slot, tip, voter)}};
}

// Takes a time in seconds, not a slot, and adds no signature. The state after the block is
// discarded; Node::commit computes it again.
json::Value proposed_block(const protocol::State& state, const json::Value& action, std::uint64_t time) {
  return must("propose", state.propose(action, time, json::Object{})).block;
}

// The lambda uses dir through rounds_path() and ledger_path(), so dir must stay declared before
// ledger in the class.
Store::Store()
    : ledger([this] {
        // The round journal makes rounds.sqlite before the engine is built.
        must("journal", consensus::journal::Journal::open(rounds_path(), true));
        sqlite::Database db = must("ledger", profile::database(ledger_path(), true));
        must("schema", db.execute(profile::ledger_schema));
        return db;
      }()) {}

sqlite::Database Store::connect(const std::string& path) const {
  return must("connect", sqlite::Database::open(path, "PRAGMA trusted_schema=OFF;"));
}

std::vector<Reservation> Store::reservations() const {
  sqlite::Database rounds = connect(rounds_path());
  sqlite::Statement rows =
      must("reservations", rounds.prepare("SELECT kind,slot,tip FROM branch_reservations ORDER BY kind"));
  std::vector<Reservation> found;
  while (must("reservations", rows.step())) {
    found.push_back({must("kind", rows.text(0)), must("slot", rows.integer(1)), must("tip", rows.text(2))});
  }
  return found;
}

Branches opened(Store& store, const protocol::State& state, std::size_t key, Clock clock) {
  return must("open", Branches::open(store.dir.path(), store.ledger, state, veloran::testing::test_key(key),
                                     std::move(clock)));
}

// The engine is built in the body from the members, because the parameters state_ and clock_ have
// already been moved from.
Node::Node(protocol::State state_, std::size_t key_, Clock clock_)
    : state(std::move(state_)), key(key_), clock(std::move(clock_)) {
  engine.emplace(opened(store, state, key, clock));
}

void Node::restart() {
  // emplace() alone would open the new engine while the old one still existed, as its argument is
  // evaluated first. State, pool and clock carry over unchanged.
  engine.reset();
  engine.emplace(opened(store, state, key, clock));
}

Status Node::commit(const json::Value& block) {
  // A block that the state refuses returns here, before the ledger is touched.
  VL_ASSIGN(protocol::State next, state.preview(block, clock.now()));
  VL_ASSIGN(sqlite::Transaction transaction, sqlite::Transaction::begin(store.ledger, "BEGIN DEFERRED"));
  const std::string raw = canonical(block);
  VL_TRY(store.ledger.run("INSERT INTO blocks VALUES(?,?)",
                          {static_cast<std::int64_t>(next.height), sqlite::Blob{raw}}));
  // Erased after the loop, since removing entries from the pool while iterating over it could
  // break the iteration.
  std::vector<std::string> pruned;
  for (const auto& [tx, operation] : pool) {
    // Each operation is tried alone on the new state. A pooled transfer that the block itself
    // carries fails here, because its nonce is now used.
    if (next.propose(operation, next.time, json::Object{}).ok()) continue;
    VL_TRY(store.ledger.run("DELETE FROM pool WHERE tx=?", {tx}));
    pruned.push_back(tx);
  }
  for (const std::string& tx : pruned) pool.erase(tx);
  // Comes after the pruning because advance() may append released payments to this pool, and
  // before the commit so that its rows land in the same transaction.
  VL_TRY(engine->advance(store.ledger, next, protocol::member_or_null(block, "action"), pool));
  VL_TRY(transaction.commit());
  // Replaced only once the ledger has committed, so a failed commit leaves the old state in place.
  state = std::move(next);
  return {};
}

Status Node::enqueue(const json::Value& operation) {
  const std::string tx = tx_of(operation);
  if (pool.contains(tx)) return {};
  // A payment already queued goes to defer() again, which moves it to the current head if its
  // block has left the preferred branch.
  if (engine->waiting(tx)) return engine->defer(store.ledger, tx, operation);
  // The trial the node's admission runs on the committed state.
  const Result<protocol::Proposal> trial = state.propose(operation, std::max(state.time, clock.now()), json::Object{});
  if (!trial.ok()) {
    // Covers a transfer that builds on the branch: with a payer's nonce 1 in a branch block, nonce
    // 2 fails on the committed state but can wait in the queue. Without a preferred branch, or for
    // other operations, the trial's own error is returned.
    if (protocol::is_transfer(operation) && !engine->choice().path().empty()) {
      return engine->defer(store.ledger, tx, operation);
    }
    return trial.error();
  }
  const std::string raw = canonical(operation);
  // The row is written before the pool entry, so a failed insert leaves the pool in memory
  // unchanged.
  VL_TRY(store.ledger.run("INSERT INTO pool VALUES(?,?)", {tx, sqlite::Blob{raw}}));
  pool.insert(tx, operation);
  return engine->track(tx, operation);
}

namespace {

// Sorting by voter lets two vote sets filled in different orders compare equal.
std::map<std::string, json::Value> as_map(const choice::Votes& votes) {
  std::map<std::string, json::Value> entries;
  for (const auto& [voter, vote] : votes) entries.emplace(voter, vote);
  return entries;
}

}  // namespace

// Uses EXPECT throughout, so one run reports each part that differs. The parts compared through
// EXPECT_TRUE print no contents, so their messages name the part instead.
void expect_same_engine(const Branches& live, const Branches& rebuilt, const std::string& context) {
  const choice::Choice& a = live.choice();
  const choice::Choice& b = rebuilt.choice();
  EXPECT_EQ(a.base(), b.base()) << context;
  EXPECT_TRUE(a.links() == b.links()) << context << ": links";
  EXPECT_EQ(a.proposals(), b.proposals()) << context;
  for (std::size_t map : {choice::latest, choice::conflicting}) {
    EXPECT_EQ(as_map(a.votes(map)), as_map(b.votes(map))) << context << ": votes " << map;
  }
  EXPECT_EQ(a.head(), b.head()) << context;
  EXPECT_EQ(a.path(), b.path()) << context;
  EXPECT_EQ(a.tips(), b.tips()) << context;
  EXPECT_TRUE(a.included() == b.included()) << context << ": included";
  EXPECT_EQ(a.preferred(), b.preferred()) << context;
  EXPECT_EQ(a.weight(), b.weight()) << context;
  EXPECT_EQ(live.reservations(), rebuilt.reservations()) << context;
  EXPECT_TRUE(live.rebase() == rebuilt.rebase()) << context << ": rebase";
  EXPECT_TRUE(live.tracked() == rebuilt.tracked()) << context << ": tracked";
  EXPECT_TRUE(live.queue() == rebuilt.queue()) << context << ": queue";
}

}  // namespace veloran::branches::testing
