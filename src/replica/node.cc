// Construction, commit and the stored records.
#include "replica/node.h"

#include <cstdio>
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
#include "protocol/values.h"
#include "protocol/votes/vote_cache.h"
#include "replica/ledger.h"
#include "wire/record.h"

namespace veloran::replica {

namespace {

using protocol::member_or_null;
using protocol::State;

// Stored blocks are replayed in windows. The rows of a window are decoded side by side
// on the worker pool, and then their votes are checked there too, against statements
// predicted from the state where the window starts (the same validators; height,
// parent, epoch and generation read from the blocks). A check that passed goes into the
// vote cache of the state that then judges the record, where it stands for the check
// only if the key, the statement and the signature are exactly those the record needs:
// a wrong prediction costs the check again, nothing more. Generations without a vote
// cache check as they go.
constexpr std::size_t replay_window = 16;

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

// One vote to check ahead: the record it belongs to and what it covers.
struct Ahead {
  std::size_t record = 0;
  Checked checked;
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

// The votes of the records that pass their check ahead, per record. `generation` is
// that of the state judging the first record on entry, and of the state after the last
// one on return: `base` may lag behind by a window whose upgrades must still count.
std::vector<std::vector<Checked>> check_ahead(const State& base, protocol::Generation& generation,
                                              const std::vector<json::Value>& records) {
  std::vector<Ahead> ahead;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const json::Value& block = member_or_null(records[i], "block");
    const State guess = predicted(base, block, generation);
    if (const std::string* name = member_or_null(member_or_null(block, "action"), "upgrade").as_string()) {
      generation = protocol::parse_generation(*name);
    }
    const std::optional<std::uint64_t> round = member_or_null(records[i], "round").as_u64();
    if (!guess.readiness_enabled() || !round) continue;  // no vote cache before readiness proofs
    const Result<std::string> leader = guess.leader(*round);
    if (!leader.ok()) continue;
    const std::string value = digest("block", block);
    for (const char* phase : {"prepare", "commit"}) {
      const json::Object* votes = member_or_null(records[i], phase).as_object();
      if (votes == nullptr) continue;
      for (const auto& [voter, signature] : *votes) {
        const protocol::Validator* validator = guess.validators.find(voter);
        const std::string* text = signature.as_string();
        if (validator == nullptr || text == nullptr) continue;
        Result<std::string> statement = guess.vote_data(phase, value, voter, *round, *leader);
        if (!statement.ok()) continue;
        ahead.push_back({i, {phase, voter, {validator->key, *std::move(statement), *text}}});
      }
    }
  }
  std::vector<char> passed(ahead.size(), 0);
  (void)WorkerPool::shared().run(ahead.size(), [&](std::size_t i) -> Status {
    const protocol::votes::VerifiedVote& vote = ahead[i].checked.vote;
    passed[i] = crypto::check_signature(vote.key, vote.signature, vote.statement).ok();
    return {};  // a vote that fails here is checked again, and reported, by acceptance
  });
  std::vector<std::vector<Checked>> checked(records.size());
  for (std::size_t i = 0; i < ahead.size(); ++i) {
    if (passed[i]) checked[ahead[i].record].push_back(std::move(ahead[i].checked));
  }
  return checked;
}

// A window decoded and its votes checked ahead.
struct Prepared {
  std::vector<Row> rows;
  std::vector<Result<json::Value>> decoded;
  std::vector<json::Value> records;  // the decoded ones before the first failure
  std::vector<std::vector<Checked>> checked;
  protocol::Generation generation;  // after the last record
};

Prepared prepare(std::vector<Row> rows, const State& base, protocol::Generation generation) {
  Prepared prepared{std::move(rows), {}, {}, {}, generation};
  prepared.decoded.assign(prepared.rows.size(), json::Value());
  (void)WorkerPool::shared().run(prepared.rows.size(), [&](std::size_t i) -> Status {
    prepared.decoded[i] = wire::decode_record(prepared.rows[i].raw, base.frame_budget);
    return {};
  });
  for (Result<json::Value>& record : prepared.decoded) {
    if (!record.ok()) break;
    prepared.records.push_back(std::move(record).value());
  }
  prepared.checked = check_ahead(base, prepared.generation, prepared.records);
  return prepared;
}

// Replays the stored rows given one by one, a window at a time, in a pipeline: while
// one window's records are accepted, the next one is prepared on a helper thread
// (which shares the worker pool) and the one after it is read.
class Replay {
 public:
  Replay(State& state, Index& index, const Clock& clock)
      : state_(state), index_(index), clock_(clock), generation_(state.protocol) {}
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;
  ~Replay() {
    if (helper_.joinable()) helper_.join();
  }

  Status add(std::uint64_t height, std::string raw) {
    window_.push_back({height, std::move(raw)});
    if (window_.size() < replay_window) return {};
    return step();
  }

  // Applies what is left: also the rows before one that could not be read.
  Status finish() {
    VL_TRY(step());
    return step();
  }

 private:
  // Takes the window prepared meanwhile, starts preparing the one read since, and
  // applies the first.
  Status step() {
    std::optional<Prepared> ready;
    if (helper_.joinable()) {
      helper_.join();
      ready = std::move(in_flight_);
      in_flight_.reset();
      generation_ = ready->generation;
    }
    if (!window_.empty()) {
      // Predicted from the state before the window that is about to be applied, in the
      // generation that window ends in.
      helper_ = std::thread([this, rows = std::move(window_), base = state_, generation = generation_]() mutable {
        in_flight_ = prepare(std::move(rows), base, generation);
      });
      window_.clear();
    }
    return ready ? apply(*std::move(ready)) : Status();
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
      Result<State> next = state_.accept(prepared.records[i], clock_.now());
      if (!next.ok()) return std::move(next).error().context("invalid ledger at " + std::to_string(height));
      state_ = std::move(next).value();
      if (state_.height != height) return fail("gap");
      VL_TRY(index_.track(state_, prepared.records[i]));
    }
    if (prepared.records.size() < prepared.rows.size()) {
      return std::move(prepared.decoded[prepared.records.size()]).error();
    }
    return {};
  }

  State& state_;
  Index& index_;
  const Clock& clock_;
  std::vector<Row> window_;
  protocol::Generation generation_;  // at the end of the rows handed to a helper so far
  std::thread helper_;
  std::optional<Prepared> in_flight_;
};

// Applies every stored block in height order to the genesis state, tracking each.
Status replay_blocks(sqlite::Database& ledger, State& state, Index& index, const Clock& clock) {
  Replay replay(state, index, clock);
  bool refused = false;  // a row did not apply: nothing after it is looked at
  const Status read = each_block(ledger, [&](std::uint64_t height, std::string raw) {
    Status added = replay.add(height, std::move(raw));
    refused = !added.ok();
    return added;
  });
  if (!refused) VL_TRY(replay.finish());
  return read;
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
  VL_ASSIGN(sqlite::Database ledger, profile::database(profile.dir + "/ledger.sqlite", false));
  VL_ASSIGN(State state, State::from_genesis(profile.genesis));
  if (state.time > clock.now() + genesis_lead) return fail("future genesis");
  Index index(clock);
  VL_TRY(replay_blocks(ledger, state, index, clock));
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
  std::vector<std::string> pruned;
  for (const auto& [tx, operation] : pool) {
    if (pending(next, operation, check_time(next, operation, now)).ok()) continue;
    VL_TRY(delete_pooled(ledger, tx));
    pruned.push_back(tx);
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
  VL_TRY(index.track(state, record));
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
