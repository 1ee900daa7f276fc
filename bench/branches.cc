// The branch engine's costs against the work they cannot avoid. Accepting a peer's
// block must cost little more than its signature check, its rebuild on the parent state
// and the durable insert of its bytes; signing little more than the signature and the
// durable reservation; and an idle pass with 1000 validators, all their votes known
// and acknowledged by every peer, a small fraction of one signature check.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "branches/branches.h"
#include "consensus/journal/journal.h"
#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/clock.h"
#include "lib/hash.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "lib/sqlite.h"
#include "lib/worker_pool.h"
#include "profile/database.h"
#include "support/temp_dir.h"

namespace {

using veloran::json::Object;
using veloran::json::Value;
namespace branches = veloran::branches;
namespace protocol = veloran::protocol;
namespace sqlite = veloran::sqlite;
using veloran::testing::TempDir;

constexpr std::uint64_t base_time = 1767225600;  // a slot boundary
constexpr std::uint64_t first_slot = base_time / branches::slot_seconds + 1;
constexpr std::uint64_t stake = 100000000000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench setup failed: %s\n", what.c_str());
  std::abort();
}

template <class T>
T must(const std::string& what, veloran::Result<T> result) {
  if (!result.ok()) die(what + ": " + result.error().message());
  return std::move(result).value();
}

void must(const std::string& what, const veloran::Status& status) {
  if (!status.ok()) die(what + ": " + status.error().message());
}

// Every validator of the bench states shares this key, so any slot's leader and any
// voter can sign with it.
const veloran::crypto::SharedKey& signer() {
  static const veloran::crypto::SharedKey key = must("key", veloran::crypto::Key::generate());
  return key;
}
const std::string& key_text() {
  static const std::string text = veloran::crypto::b64(signer()->public_key());
  return text;
}

// A "ZT-mesh-v5" state of `validators` validators, the signer's own address first.
protocol::State bench_state(std::size_t validators) {
  protocol::State state;
  state.protocol = protocol::Generation::v5;
  state.chain = veloran::sha3_512_hex("bench chain");
  state.tip = veloran::sha3_512_hex("bench parent");
  state.height = 999;
  state.time = base_time;
  state.validators.insert(signer()->address(), {key_text(), signer()->address(), stake});
  for (std::size_t i = 1; i < validators; ++i) {
    const std::string address = veloran::sha3_512_hex("validator " + std::to_string(i));
    state.validators.insert(address, {key_text(), address, stake});
  }
  state.supply = stake * validators;
  must("invariants", state.invariants());
  return state;
}

// A node's folder: rounds.sqlite as the journal makes it, the ledger as a profile does.
struct Files {
  Files()
      : ledger([this] {
          must("journal", veloran::consensus::journal::Journal::open(dir.file("rounds.sqlite"), true));
          sqlite::Database db = must("ledger", veloran::profile::database(dir.file("ledger.sqlite"), true));
          must("schema", db.execute(veloran::profile::ledger_schema));
          return db;
        }()) {}
  TempDir dir;
  sqlite::Database ledger;
};

struct Node {
  explicit Node(const protocol::State& state, veloran::Clock clock = veloran::Clock::system())
      : engine(must("open", branches::Branches::open(files.dir.path(), files.ledger, state, signer(), clock))) {}
  // The engine built again from the tables, as after a restart.
  void restart(const protocol::State& state, veloran::Clock clock) {
    engine = must("open", branches::Branches::open(files.dir.path(), files.ledger, state, signer(), clock));
  }
  Files files;
  branches::Branches engine;
};

// Signs many statements side by side.
std::vector<std::string> sign_all(const std::vector<std::string>& statements) {
  std::vector<std::string> signatures(statements.size());
  must("sign", veloran::WorkerPool::shared().run(statements.size(), [&](std::size_t i) -> veloran::Status {
    VL_ASSIGN(signatures[i], signer()->sign64(statements[i]));
    return {};
  }));
  return signatures;
}

// Empty branch blocks on the base, one per slot, and their leaders' statements.
struct PeerBlocks {
  static constexpr std::size_t count = 64;
  PeerBlocks() : state(bench_state(4)) {
    const Node node(state);
    std::vector<std::string> statements;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t slot = first_slot + i;
      Value block = must("propose", state.propose(Object{}, slot * branches::slot_seconds, Object{})).block;
      const std::string tip = veloran::digest("block", block);
      const std::string leader = must("leader", node.engine.choice().leader(slot));
      statements.push_back(must("statement", node.engine.choice().statement("block", slot, tip, leader)));
      blocks.push_back(std::move(block));
    }
    signatures = sign_all(statements);
    this->statements = std::move(statements);
    for (std::size_t i = 0; i < count; ++i) {
      messages.emplace_back(Object{{"block", blocks[i]}, {"signature", signatures[i]}});
    }
  }
  protocol::State state;
  std::vector<Value> blocks;
  std::vector<std::string> statements;
  std::vector<std::string> signatures;
  std::vector<Value> messages;
  std::uint64_t now = (first_slot + count) * branches::slot_seconds;
};

const PeerBlocks& peer_blocks() {
  static const PeerBlocks made;
  return made;
}

void branchaccept_ours(benchmark::State& run) {
  const PeerBlocks& peer = peer_blocks();
  auto node = std::make_unique<Node>(peer.state);
  std::size_t next = 0;
  for (auto _ : run) {
    if (next == PeerBlocks::count) {
      run.PauseTiming();
      node = std::make_unique<Node>(peer.state);
      next = 0;
      run.ResumeTiming();
    }
    must("accept", node->engine.accept(node->files.ledger, peer.messages[next++], peer.now));
  }
}

// What an accepted block cannot do without: its signature check, its rebuild on the
// parent state, and one autocommit insert of the same bytes on a ledger connection.
void branchaccept_baseline(benchmark::State& run) {
  const PeerBlocks& peer = peer_blocks();
  Files files;
  must("table", files.ledger.execute("CREATE TABLE t(tip TEXT PRIMARY KEY, raw BLOB NOT NULL) STRICT;"));
  std::vector<std::string> raws;
  for (const Value& message : peer.messages) raws.push_back(veloran::canonical(message));
  std::size_t next = 0;
  for (auto _ : run) {
    if (next == PeerBlocks::count) {
      run.PauseTiming();
      must("clear", files.ledger.execute("DELETE FROM t"));
      next = 0;
      run.ResumeTiming();
    }
    must("check", veloran::crypto::check_signature(key_text(), peer.signatures[next], peer.statements[next]));
    const protocol::State after = must("preview", peer.state.preview(peer.blocks[next], peer.now));
    must("insert", files.ledger.run("INSERT INTO t VALUES(?,?)", {after.tip, sqlite::Blob{raws[next]}}));
    ++next;
  }
}

void branchsign_ours(benchmark::State& run) {
  Node node(bench_state(4));
  const std::string tip = veloran::sha3_512_hex("bench tip");
  std::uint64_t slot = first_slot;
  for (auto _ : run) must("sign", node.engine.sign("head", slot++, tip));
}

// The signature itself and one durable reservation upsert on rounds.sqlite.
void branchsign_baseline(benchmark::State& run) {
  Files files;
  sqlite::Database rounds = must("rounds", sqlite::Database::open(files.dir.file("rounds.sqlite"),
                                                                  "PRAGMA trusted_schema=OFF;"));
  must("table", rounds.execute("CREATE TABLE branch_reservations(kind TEXT PRIMARY KEY, slot INTEGER NOT NULL, "
                               "tip TEXT NOT NULL) STRICT;"));
  const Node statement_source(bench_state(4));
  const std::string tip = veloran::sha3_512_hex("bench tip");
  const std::string bytes =
      must("statement", statement_source.engine.choice().statement("head", first_slot, tip, signer()->address()));
  std::int64_t slot = static_cast<std::int64_t>(first_slot);
  for (auto _ : run) {
    must("upsert", rounds.run("INSERT INTO branch_reservations VALUES(?,?,?) ON CONFLICT(kind) DO UPDATE SET "
                              "slot=excluded.slot,tip=excluded.tip WHERE branch_reservations.slot < excluded.slot",
                              {std::string_view("head"), slot++, tip}));
    benchmark::DoNotOptimize(must("sign", signer()->sign64(bytes)));
  }
}

// 1000 validators, one branch block, every validator's head vote for it, and 32
// connected peers (the most sessions a mesh keeps) that have acknowledged everything.
struct Idle {
  static constexpr std::size_t validators = 1000;
  static constexpr std::size_t peers = 32;

  Idle() : state(bench_state(validators)), time(first_slot * branches::slot_seconds + 12) {
    const Node first(state, time.clock());
    const std::uint64_t slot = first_slot;
    Value block = must("propose", state.propose(Object{}, slot * branches::slot_seconds, Object{})).block;
    const std::string tip = veloran::digest("block", block);
    std::vector<std::string> statements{
        must("statement", first.engine.choice().statement(
                              "block", slot, tip, must("leader", first.engine.choice().leader(slot))))};
    std::vector<std::string> voters;
    for (const auto& entry : state.validators) {
      voters.push_back(entry.first);
      statements.push_back(must("statement", first.engine.choice().statement("head", slot + 1, tip, entry.first)));
    }
    const std::vector<std::string> signatures = sign_all(statements);

    // The votes go in as stored rows and come back through the replay of a restart.
    node = std::make_unique<Node>(state, time.clock());
    must("block", node->engine.accept(node->files.ledger, Object{{"block", block}, {"signature", signatures[0]}},
                                      time.clock().now()));
    {
      auto transaction = must("begin", sqlite::Transaction::begin(node->files.ledger, "BEGIN IMMEDIATE"));
      for (std::size_t i = 0; i < voters.size(); ++i) {
        const Value vote =
            Object{{"slot", slot + 1}, {"tip", tip}, {"voter", voters[i]}, {"signature", signatures[i + 1]}};
        must("vote", node->files.ledger.run("INSERT INTO branch_votes VALUES(?,0,?)",
                                            {voters[i], sqlite::Blob{veloran::canonical(vote)}}));
      }
      must("commit", transaction.commit());
    }
    node->restart(state, time.clock());
    for (std::size_t i = 1; i <= peers; ++i) peer_list.push_back(voters[i]);
    acknowledge_everything();
  }

  // Delivers every block and vote to every peer, acknowledging each at once.
  void acknowledge_everything() {
    std::vector<std::pair<std::string, Value>> sent;
    const branches::Send capture = [&](const std::string& peer, const Value& message) {
      sent.emplace_back(peer, message);
      return true;
    };
    const branches::Send ignore = [](const std::string&, const Value&) { return true; };
    do {
      sent.clear();
      must("tick", node->engine.tick(node->files.ledger, capture, peer_list, pool, false));
      for (const auto& [peer, message] : sent) {
        const Value& inner = *message.find("branch");
        Object ack;
        if (const Value* block = inner.find("block")) {
          ack.set("ack", veloran::digest("block", *block));
        } else {
          ack.set("ack", *inner.find("tip"));
          ack.set("voter", *inner.find("voter"));
          ack.set("slot", *inner.find("slot"));
        }
        must("ack", node->engine.receive(node->files.ledger, ignore, peer, ack));
      }
    } while (!sent.empty());
  }

  protocol::State state;
  veloran::SimulatedClock time;
  std::unique_ptr<Node> node;
  std::vector<std::string> peer_list;
  branches::Pool pool;
};

void branchidle_ours(benchmark::State& run) {
  static Idle idle;
  const branches::Send refuse = [](const std::string&, const Value&) { return false; };
  for (auto _ : run) {
    must("tick", idle.node->engine.tick(idle.node->files.ledger, refuse, idle.peer_list, idle.pool, false));
  }
}

void branchidle_baseline(benchmark::State& run) {
  const std::string bytes = veloran::message("bench", Value("one head vote"));
  const std::string signature = must("sign", signer()->sign(bytes));
  for (auto _ : run) must("verify", veloran::crypto::verify(signer()->public_key(), bytes, signature));
}

}  // namespace

BENCHMARK(branchaccept_ours)->Name("branchaccept/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(branchaccept_baseline)->Name("branchaccept/baseline")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(branchsign_ours)->Name("branchsign/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(branchsign_baseline)->Name("branchsign/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(branchidle_ours)->Name("branchidle/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(branchidle_baseline)->Name("branchidle/baseline")->Unit(benchmark::kMicrosecond)->UseRealTime();
