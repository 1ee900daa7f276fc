// Construction, commit and the stored records.
#include "replica/node.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "crypto/address.h"
#include "crypto/key.h"
#include "lib/crash_point.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/message.h"
#include "lib/worker_pool.h"
#include "platform/signals.h"
#include "profile/database.h"
#include "protocol/payments/transfer.h"
#include "protocol/values.h"
#include "protocol/votes/vote_cache.h"
#include "replica/ledger.h"
#include "wire/record.h"

namespace veloran::replica {

namespace {

using protocol::member_or_null;
using protocol::State;

// Stored blocks are replayed in windows, in a pipeline: a reader thread reads the rows of
// a window and decodes them side by side on the worker pool, with their blocks'
// identifiers and what tracking reads from their payments; two producer threads then
// check their votes and binary payments there too, two windows at a time, while the
// windows before are accepted. Decoding one window thus overlaps the checks of the ones
// before, and one window's last checks overlap the next one's. Votes are
// checked against statements predicted from the last state accepted so far (the same
// validators; height, parent, epoch and generation read from the blocks). A check that
// passed goes into the vote cache of the state that then judges the record, where it
// stands for the check only if the key, the statement and the signature are exactly
// those the record needs: a wrong prediction costs the check again, nothing more. A
// payment checked ahead waits in the payment cache the states share, under its own text.
// Generations without those caches check as they go.
// A window closes at a number of rows or of stored bytes, whichever comes first: the
// bytes are nearly all signatures, so small validator sets get windows of as many checks
// as large ones, and the worker pool's wait for the last check of a window comes as
// seldom. Nothing is checked before the first window is read and decoded, so the
// windows start small and grow.
constexpr std::size_t first_window_rows = 4;
constexpr std::size_t replay_window_rows = 32;
constexpr std::size_t replay_window_bytes = 24 << 20;
// Decoded windows waiting for their checks: the reader stays one ahead.
constexpr std::size_t windows_ahead = 1;
// Windows checked ahead, or being checked, and not yet taken for acceptance: the first
// blocks, whose votes acceptance checks itself, take as long to accept as several
// windows take to check ahead, and the pool stays busy meanwhile; few enough to bound
// the memory of decoded records.
constexpr std::size_t windows_taken = 6;
// Producers checking ahead side by side.
constexpr std::size_t producer_count = 2;

struct Row {
  std::uint64_t height = 0;
  std::string raw;
};

// A vote whose signature verified over a predicted statement.
struct Checked {
  std::string phase;
  std::string voter;
  protocol::votes::VerifiedVote vote;
};

// The state that judges a record after `base`, as far as its block tells.
State predicted(const State& base, const json::Value& block, protocol::Generation generation) {
  State guess = base;
  guess.height = member_or_null(block, "height").as_u64().value_or(1) - 1;
  if (const std::string* parent = member_or_null(block, "parent").as_string()) guess.tip = *parent;
  guess.epoch = member_or_null(block, "epoch").as_u64().value_or(base.epoch);
  guess.protocol = generation;
  return guess;
}

// The binary transfers of a block's action: the action itself or the elements of its
// batch.
void add_transfers(const json::Value& action, std::vector<const json::Value*>& out) {
  if (action.find("payment") != nullptr) {
    out.push_back(&action);
  } else if (const json::Array* batch = member_or_null(action, "batch").as_array()) {
    for (const json::Value& element : *batch) {
      if (element.find("payment") != nullptr) out.push_back(&element);
    }
  }
}

// A window decoded and its votes checked ahead.
struct Prepared {
  std::vector<Row> rows;
  std::vector<Result<json::Value>> decoded;
  std::vector<json::Value> records;  // the decoded ones before the first failure
  // By record: its block's identifier, and what tracking it reads from its action.
  std::vector<std::string> digests;
  std::vector<light::Footprint> footprints;
  std::vector<std::vector<Checked>> checked;
  std::size_t payments = 0;  // payments checked ahead into the payment cache
};

// What checking ahead in a window takes from the windows before it, by record: the
// generation of the state judging it, and its transfers to check.
struct Plan {
  std::vector<protocol::Generation> judging;
  std::vector<std::vector<const json::Value*>> transfers;  // into the window's records
  std::size_t payments = 0;                                 // all of them
};

// The plan of a window, made in window order. `generation` is that of the state judging
// the first record on entry, and of the state after the last one on return. At most
// `payment_room` payments are taken: the cache keeps only so many, and one evicted
// before its block is accepted would be checked twice.
Plan plan_ahead(const std::vector<json::Value>& records, protocol::Generation& generation,
                std::size_t payment_room) {
  Plan plan;
  plan.judging.resize(records.size());
  plan.transfers.resize(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    plan.judging[i] = generation;
    const json::Value& action = member_or_null(member_or_null(records[i], "block"), "action");
    if (const std::string* name = member_or_null(action, "upgrade").as_string()) {
      generation = protocol::parse_generation(*name);
    }
    if (protocol::payments::caches_payments(plan.judging[i]) && plan.payments < payment_room) {
      std::vector<const json::Value*>& transfers = plan.transfers[i];
      add_transfers(action, transfers);
      transfers.resize(std::min(transfers.size(), payment_room - plan.payments));
      plan.payments += transfers.size();
    }
  }
  return plan;
}

// Checks the votes and payments of the records ahead, on the worker pool, as planned.
void check_ahead(const State& base, const Plan& plan, Prepared& prepared) {
  const std::vector<json::Value>& records = prepared.records;
  const std::size_t count = records.size();
  const std::vector<protocol::Generation>& judging = plan.judging;
  const std::vector<std::vector<const json::Value*>>& transfers = plan.transfers;
  // The predicted states and the votes' statements, side by side: the copies of the
  // signatures they take are too much work for one thread ahead of every window.
  std::vector<State> guesses(count);
  std::vector<std::vector<Checked>> votes(count);
  (void)WorkerPool::shared().run(count, [&](std::size_t i) -> Status {
    const json::Value& block = member_or_null(records[i], "block");
    guesses[i] = predicted(base, block, judging[i]);
    const State& guess = guesses[i];
    const std::optional<std::uint64_t> round = member_or_null(records[i], "round").as_u64();
    if (!guess.readiness_enabled() || !round) return {};  // no vote cache before readiness proofs
    const Result<std::string> leader = guess.leader(*round);
    if (!leader.ok()) return {};
    const std::string& value = prepared.digests[i];
    for (const char* phase : {"prepare", "commit"}) {
      const json::Object* set = member_or_null(records[i], phase).as_object();
      if (set == nullptr) continue;
      for (const auto& [voter, signature] : *set) {
        const protocol::Validator* validator = guess.validators.find(voter);
        const std::string* text = signature.as_string();
        if (validator == nullptr || text == nullptr) continue;
        Result<std::string> statement = guess.vote_data(phase, value, voter, *round, *leader);
        if (!statement.ok()) continue;
        votes[i].push_back({phase, voter, {validator->key, *std::move(statement), *text}});
      }
    }
    return {};
  });
  std::vector<std::pair<const State*, const json::Value*>> payers;
  std::vector<std::pair<std::size_t, std::size_t>> ahead;  // record, vote
  std::vector<std::vector<char>> passed(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (const json::Value* operation : transfers[i]) payers.emplace_back(&guesses[i], operation);
    passed[i].assign(votes[i].size(), 0);
    for (std::size_t j = 0; j < votes[i].size(); ++j) ahead.emplace_back(i, j);
  }
  (void)WorkerPool::shared().run(payers.size() + ahead.size(), [&](std::size_t i) -> Status {
    if (i < payers.size()) {
      // A payment that fails here is decoded again, and reported, by acceptance.
      (void)payers[i].first->decode_transfer(*payers[i].second);
      return {};
    }
    const auto [record, j] = ahead[i - payers.size()];
    const protocol::votes::VerifiedVote& vote = votes[record][j].vote;
    passed[record][j] = crypto::check_signature(vote.key, vote.signature, vote.statement).ok();
    return {};  // a vote that fails here is checked again, and reported, by acceptance
  });
  prepared.checked.assign(count, {});
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < votes[i].size(); ++j) {
      if (passed[i][j]) prepared.checked[i].push_back(std::move(votes[i][j]));
    }
  }
}

// Replays the stored blocks in three stages: the reader reads and decodes the rows a
// window at a time, producers check ahead in the windows, and the calling thread accepts
// them in order, tracking each.
class Replay {
 public:
  Replay(sqlite::Database& ledger, State& state, Index& index, const Clock& clock)
      : ledger_(ledger), state_(state), index_(index), clock_(clock), faucet_(state.faucet), base_(state) {}
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // Every row applied in height order. A row that cannot be read or decoded ends the
  // replay with its error once those before it apply; nothing after a row that does
  // not apply counts.
  Status run() {
    std::thread reader([this] { read(); });
    std::vector<std::thread> producers;
    for (std::size_t i = 0; i < producer_count; ++i) producers.emplace_back([this] { produce(); });
    Status applied;
    for (;;) {
      std::optional<Prepared> next;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_.contains(accepted_) || producing_ == 0; });
        const auto found = ready_.find(accepted_);
        if (found == ready_.end()) break;
        next = std::move(found->second);
        ready_.erase(found);
        ++accepted_;
      }
      changed_.notify_all();
      const std::size_t payments = next->payments;
      applied = apply(*std::move(next));
      {
        const std::lock_guard lock(mutex_);
        base_ = state_;
        payments_ahead_ -= payments;
        if (!applied.ok()) stopping_ = true;
      }
      changed_.notify_all();
      if (!applied.ok()) break;
    }
    for (std::thread& producer : producers) producer.join();
    reader.join();
    VL_TRY(applied);
    return read_;
  }

 private:
  // Reads the rows and queues them a window at a time for produce().
  void read() {
    std::vector<Row> window;
    std::size_t bytes = 0;  // of the rows in `window`
    std::size_t rows = first_window_rows;  // that close the window
    // Queues a decoded window; false once nothing more is wanted.
    const auto queue = [&](Prepared decoded) -> bool {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || windows_.size() < windows_ahead; });
      if (stopping_) return false;
      windows_.push_back(std::move(decoded));
      changed_.notify_all();
      return true;
    };
    // Decodes and queues the rows read since the last call; false once nothing more is
    // wanted, as after a row that could not be decoded.
    const auto hand_over = [&]() -> bool {
      std::uint64_t budget = 0;
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) return false;
        budget = base_.frame_budget;
      }
      Prepared decoded = decode(std::move(window), budget, faucet_);
      window.clear();
      bytes = 0;
      rows = std::min(2 * rows, replay_window_rows);
      std::vector<Row> rest = split_at_failure(decoded);
      if (!decoded.rows.empty() && !queue(std::move(decoded))) return false;
      if (rest.empty()) return true;
      // The budget read above is that of a state some blocks back, and budgets only rise:
      // a refused row is decoded once more on the budget of the state just before it.
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || base_.height + 1 >= rest.front().height; });
        if (stopping_) return false;
        budget = base_.frame_budget;
      }
      Prepared again = decode(std::move(rest), budget, faucet_);
      const bool refused = again.records.size() < again.rows.size();
      return queue(std::move(again)) && !refused;
    };
    bool ended = false;  // hand_over() said no more
    Status read = each_block(ledger_, [&](std::uint64_t height, std::string raw) -> Status {
      bytes += raw.size();
      window.push_back({height, std::move(raw)});
      if (window.size() < rows && bytes < replay_window_bytes) return {};
      if (hand_over()) return {};
      ended = true;
      return fail("replay ended");  // stops the reading; run() has the outcome
    });
    if (ended) {
      read = {};
    } else if (!window.empty()) {
      (void)hand_over();  // also the rows before one that could not be read
    }
    const std::lock_guard lock(mutex_);
    read_ = std::move(read);
    read_all_ = true;
    changed_.notify_all();
  }

  // Checks ahead in the windows decoded and hands each one to run(). Several run side by
  // side, so that the pool's wait for the last check of one window leaves it the checks
  // of another.
  void produce() {
    for (;;) {
      Prepared prepared;
      State base;
      Plan plan;
      std::size_t turn = 0;
      {
        std::unique_lock lock(mutex_);
        // The payments waiting in the cache for acceptance leave room for this window's.
        changed_.wait(lock, [&] {
          return stopping_ || ((!windows_.empty() || read_all_) &&
                               payments_ahead_ < protocol::payments::PaymentCache::capacity &&
                               taken_ - accepted_ < windows_taken);
        });
        if (stopping_ || windows_.empty()) break;
        prepared = std::move(windows_.front());
        windows_.pop_front();
        base = base_;
        plan = plan_ahead(prepared.records, generation_, protocol::payments::PaymentCache::capacity - payments_ahead_);
        payments_ahead_ += plan.payments;
        prepared.payments = plan.payments;
        turn = taken_++;
      }
      changed_.notify_all();
      check_ahead(base, plan, prepared);
      const std::lock_guard lock(mutex_);
      ready_.emplace(turn, std::move(prepared));
      changed_.notify_all();
    }
    const std::lock_guard lock(mutex_);
    --producing_;
    changed_.notify_all();
  }

  // The rows decoded within `budget`, up to the first that fails; `faucet` is the
  // faucet's key.
  static Prepared decode(std::vector<Row> rows, std::uint64_t budget, std::string_view faucet) {
    Prepared prepared;
    prepared.rows = std::move(rows);
    const std::size_t size = prepared.rows.size();
    prepared.decoded.assign(size, json::Value());
    prepared.digests.resize(size);
    prepared.footprints.resize(size);
    // The digests that acceptance and tracking would otherwise work out one block after
    // another, beside the decoding.
    (void)WorkerPool::shared().run(size, [&](std::size_t i) -> Status {
      prepared.decoded[i] = wire::decode_record(prepared.rows[i].raw, budget);
      if (!prepared.decoded[i].ok()) return {};
      const json::Value& block = member_or_null(*prepared.decoded[i], "block");
      prepared.digests[i] = digest("block", block);
      prepared.footprints[i] = light::footprint(faucet, member_or_null(block, "action"));
      return {};
    });
    for (Result<json::Value>& record : prepared.decoded) {
      if (!record.ok()) break;
      prepared.records.push_back(std::move(record).value());
      // Only a row still to be decoded needs its bytes: the windows ahead hold records.
      std::string().swap(prepared.rows[prepared.records.size() - 1].raw);
    }
    return prepared;
  }

  // Takes the rows from the first that could not be decoded on out of `decoded`.
  static std::vector<Row> split_at_failure(Prepared& decoded) {
    const auto from = static_cast<std::ptrdiff_t>(decoded.records.size());
    std::vector<Row> rest(std::make_move_iterator(decoded.rows.begin() + from),
                          std::make_move_iterator(decoded.rows.end()));
    decoded.rows.erase(decoded.rows.begin() + from, decoded.rows.end());
    decoded.decoded.erase(decoded.decoded.begin() + from, decoded.decoded.end());
    decoded.digests.erase(decoded.digests.begin() + from, decoded.digests.end());
    decoded.footprints.erase(decoded.footprints.begin() + from, decoded.footprints.end());
    return rest;
  }

  // Accepts the prepared records one after another, tracking each. A row that could not
  // be decoded ends the replay, with its error, once those before it apply.
  Status apply(Prepared prepared) {
    for (std::size_t i = 0; i < prepared.records.size(); ++i) {
      for (Checked& vote : prepared.checked[i]) {
        // A cache that refuses the entry only makes acceptance check the vote itself.
        (void)state_.vote_cache->insert(std::move(vote.phase), std::move(vote.voter), std::move(vote.vote));
      }
      const std::uint64_t height = prepared.rows[i].height;
      Result<State> next = state_.accept(prepared.records[i], clock_.now(), prepared.digests[i]);
      if (!next.ok()) return std::move(next).error().context("invalid ledger at " + std::to_string(height));
      state_ = std::move(next).value();
      if (state_.height != height) return fail("gap");
      VL_TRY(index_.track(state_, prepared.records[i], std::move(prepared.footprints[i])));
    }
    if (prepared.records.size() < prepared.rows.size()) {
      return std::move(prepared.decoded[prepared.records.size()]).error();
    }
    return {};
  }

  sqlite::Database& ledger_;  // read by the reader thread only, while run() lasts
  State& state_;              // the calling thread's
  Index& index_;
  const Clock& clock_;
  const std::string faucet_;  // fixed at genesis

  std::mutex mutex_;
  std::condition_variable changed_;
  State base_;                               // the last state accepted, for predictions and budgets
  std::deque<Prepared> windows_;             // read and decoded, not yet checked ahead
  protocol::Generation generation_ = base_.protocol;  // judging the first window not yet planned
  std::size_t taken_ = 0;                    // windows taken by producers, numbered in height order
  std::size_t accepted_ = 0;                 // windows taken by run(), the next number to accept
  std::map<std::size_t, Prepared> ready_;    // prepared windows by number
  std::size_t payments_ahead_ = 0;           // checked ahead into the payment cache, not yet accepted
  bool stopping_ = false;                    // a window did not apply: the others end
  bool read_all_ = false;                    // the reader has queued its last window
  std::size_t producing_ = producer_count;   // producers still at work
  Status read_;                              // the reading's outcome, once read_all_
};

// Applies every stored block in height order to the genesis state, tracking each.
Status replay_blocks(sqlite::Database& ledger, State& state, Index& index, const Clock& clock) {
  Replay replay(ledger, state, index, clock);
  return replay.run();
}

// The stored pool, each operation checked again on the replayed state.
Result<Pool> replay_pool(sqlite::Database& ledger, const State& state, std::uint64_t now) {
  Pool pool;
  VL_TRY(each_pooled(ledger, [&](std::string tx, std::string raw) -> Status {
    VL_ASSIGN(json::Value operation, loads(raw, operation_limit));
    if (transaction_id(operation) != tx) return fail("pool id");
    VL_TRY(pending(state, operation, check_time(state, operation, now)));
    pool.insert(std::move(tx), std::move(operation));
    return {};
  }));
  return pool;
}

// Before staking, a validator key is bound to one owner for good: a profile whose owner
// key is another may not run it.
Status check_owner(const State& state, const profile::Profile& profile) {
  const std::string& id = profile.identity->address();
  const std::string* owner = nullptr;
  if (const protocol::Validator* validator = state.validators.find(id)) {
    owner = &validator->owner;
  } else if (const protocol::admission::Candidate* candidate = state.candidates.find(id)) {
    owner = &candidate->owner;
  }
  if (owner != nullptr && *owner != profile.owner->address() && !state.staking_enabled()) {
    return fail("validator owner mismatch");
  }
  return {};
}

Result<std::set<std::string>> founders_of(const json::Value& genesis) {
  const json::Array* founders = member_or_null(genesis, "founders").as_array();
  if (founders == nullptr) return fail("founders");
  return crypto::founder_addresses(*founders);
}

}  // namespace

Node::Node(profile::Profile profile, State state, Network mesh, consensus::Consensus consensus,
           sqlite::Database ledger, Index index, Pool pool, std::set<std::string> founders,
           responses::Responses responses, std::optional<branches::Branches> branches, Settings settings,
           Clock clock)
    : profile(std::move(profile)),
      state(std::move(state)),
      mesh(std::move(mesh)),
      consensus(std::move(consensus)),
      ledger(std::move(ledger)),
      index(std::move(index)),
      pool(std::move(pool)),
      founders(std::move(founders)),
      responses(std::move(responses)),
      branches(std::move(branches)),
      settings(std::move(settings)),
      clock(std::move(clock)) {
  next_head = next_resend = next_timeouts = this->clock.instant();
  draws_ = std::hash<std::string>{}(own()) ^
           static_cast<std::uint64_t>(next_head.time_since_epoch().count());
}

Result<Node> Node::open(profile::Profile profile, Settings settings, Clock clock, const Connect& connect) {
  // The commit line goes to standard output, which may be a pipe whose reader is gone.
  VL_TRY(platform::ignore_broken_pipe());
  const std::string path = profile.dir + "/ledger.sqlite";
  VL_ASSIGN(sqlite::Database ledger, profile::unchecked_database(path));
  // The integrity check reads the whole file on one thread: it runs beside the replay,
  // which only reads, and a damaged ledger is reported as such whatever the replay says.
  Status integrity;
  std::thread checker([&] { integrity = profile::check_integrity(path); });
  State state;
  Index index(clock);
  const Status replayed = [&]() -> Status {
    VL_ASSIGN(state, State::from_genesis(profile.genesis));
    if (state.time > clock.now() + genesis_lead) return fail("future genesis");
    return replay_blocks(ledger, state, index, clock);
  }();
  checker.join();
  VL_TRY(integrity);
  VL_TRY(replayed);
  VL_ASSIGN(Pool pool, replay_pool(ledger, state, clock.now()));
  VL_TRY(check_owner(state, profile));
  VL_ASSIGN(consensus::Consensus consensus,
            consensus::Consensus::init(profile.dir, state, profile.identity, settings.timeout, clock, false));
  VL_ASSIGN(std::set<std::string> founders, founders_of(profile.genesis));
  std::optional<branches::Branches> branch_engine;
  if (state.leak_enabled()) {
    VL_ASSIGN(branches::Branches opened,
              branches::Branches::open(profile.dir, ledger, state, profile.identity, clock));
    branch_engine.emplace(std::move(opened));
  }
  responses::Responses collector = responses::Responses::create(clock, state);
  VL_ASSIGN(Network mesh, connect(profile.dir, state.chain, profile.identity, settings));
  Node node(std::move(profile), std::move(state), std::move(mesh), std::move(consensus), std::move(ledger),
            std::move(index), std::move(pool), std::move(founders), std::move(collector), std::move(branch_engine),
            std::move(settings), std::move(clock));
  node.configure();
  return node;
}

Status Node::commit(State next, json::Value record) {
  if (failure) return *failure;
  Status done = [&]() -> Status {
    // Both checks are pure: they come before anything is written, so nothing can fail
    // on them once the block is durable.
    const std::optional<std::uint64_t> round = member_or_null(record, "round").as_u64();
    if (!round) return fail("round");
    if (!member_or_null(record, "commit").is_object()) return fail("commit");
    VL_TRY(make_durable(next, record, clock.now()));
    return move_on(std::move(next), record, *round);
  }();
  // Memory and tables may stand apart now; only a restart from the ledger mends that.
  if (!done.ok()) failure = done.error();
  return done;
}

// Steps up to the COMMIT: the block row, the pool rows it invalidates, the branch
// engine's tables, in one transaction; the operations pruned leave the pool map too.
Status Node::make_durable(const State& next, const json::Value& record, std::uint64_t now) {
  VL_ASSIGN(const json::Value stored, state.compact(record));
  VL_ASSIGN(const std::string bytes, stored_bytes(state, stored));
  VL_ASSIGN(sqlite::Transaction transaction, sqlite::Transaction::begin(ledger, "BEGIN DEFERRED"));
  VL_TRY(insert_block(ledger, next.height, bytes));
  VL_TRY(crash_point("commit.insert"));
  // The pooled operations are checked against the new state, side by side on the worker
  // pool when there are enough of them to be worth the hand-off; the rows of those it
  // refuses go in pool order.
  std::vector<const Pool::value_type*> entries;
  for (const Pool::value_type& entry : pool) entries.push_back(&entry);
  std::vector<char> kept(entries.size(), 0);
  const auto check = [&](std::size_t i) -> Status {
    const json::Value& operation = entries[i]->second;
    kept[i] = pending(next, operation, check_time(next, operation, now)).ok() ? 1 : 0;
    return {};
  };
  if (entries.size() >= side_by_side_checks) {
    (void)WorkerPool::shared().run(entries.size(), check);
  } else {
    for (std::size_t i = 0; i < entries.size(); ++i) (void)check(i);
  }
  std::vector<std::string> pruned;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept[i] != 0) continue;
    VL_TRY(delete_pooled(ledger, entries[i]->first));
    pruned.push_back(entries[i]->first);
  }
  VL_TRY(crash_point("commit.prune"));
  for (const std::string& tx : pruned) pool.erase(tx);
  if (branches) VL_TRY(branches->advance(ledger, next, member_or_null(member_or_null(record, "block"), "action"), pool));
  VL_TRY(transaction.commit());
  return crash_point("commit.durable");
}

// Steps after the COMMIT: votes seen, engines, index and per-height bookkeeping.
Status Node::move_on(State next, const json::Value& record, std::uint64_t round) {
  for (const std::string& voter : consensus.observed_committers(next.tip, round)) {
    index.last_votes.insert_or_assign(voter, next.height);
  }
  for (const auto& [voter, signature] : *member_or_null(record, "commit").as_object()) {
    index.last_votes.insert_or_assign(voter, next.height);
  }
  VL_TRY(consensus.advance(next));
  VL_TRY(crash_point("commit.advance"));
  state = std::move(next);
  if (!branches && state.leak_enabled()) {
    VL_ASSIGN(branches::Branches opened, branches::Branches::open(profile.dir, ledger, state, profile.identity, clock));
    branches.emplace(std::move(opened));
  }
  VL_TRY(index.track(state, record, light::footprint(state, member_or_null(member_or_null(record, "block"), "action"))));
  VL_TRY(crash_point("commit.track"));
  responses.advance(state);
  snapshots.clear();
  round_proofs.clear();
  sync.reset();
  next_head = next_resend = clock.instant();
  configure();
  print_commit_line(round);
  return {};
}

void Node::print_commit_line(std::uint64_t round) const {
  const std::string line = std::string(rules(state.protocol).name) + " block=" + std::to_string(state.height) +
                           " round=" + std::to_string(round) + " epoch=" + std::to_string(state.epoch) +
                           " tip=" + state.tip.substr(0, 16) + "\n";
  // The block is durable already: a closed or full output loses the line, nothing else.
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);
}

Result<json::Value> Node::record(std::uint64_t height) {
  if (height == 0 || height > state.height) return fail("missing");
  return read_block(ledger, height, state.frame_budget);
}

void Node::configure() {
  std::vector<std::pair<std::string, std::string>> keys;
  std::vector<std::string> ids;
  keys.reserve(state.validators.size());
  ids.reserve(state.validators.size());
  for (const auto& [id, validator] : state.validators) {
    keys.emplace_back(id, validator.key);
    ids.push_back(id);
  }
  mesh.set_public(keys);
  mesh.set_active(ids, state.frame_budget, state.batch_enabled(),
                  state.throughput_enabled() ? std::string_view(state.tip) : std::string_view());
}

}  // namespace veloran::replica
