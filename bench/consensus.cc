// The round engine's durable steps. Every signature waits for two journal writes, so a
// write must cost little more than the bare durable commit of a small row, even when
// the checkpoint carries a 1 MB block: the block is stored once and later writes only
// reference it. And signing through the engine (two writes, the signature, the
// self-check) must cost little more than the signature and its check alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "consensus/consensus.h"
#include "consensus/journal/journal.h"
#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/clock.h"
#include "lib/hash.h"
#include "lib/json/canonical.h"
#include "lib/sqlite.h"
#include "platform/files.h"
#include "record_fixture.h"
#include "support/temp_dir.h"

namespace {

using veloran::json::Object;
using veloran::json::Value;
namespace consensus = veloran::consensus;
namespace sqlite = veloran::sqlite;
using veloran::testing::TempDir;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench setup failed: %s\n", what.c_str());
  std::abort();
}

// A block of about 1 MB: a batch of 300 transfers with 2.6 KB signatures.
Value big_block() {
  std::mt19937_64 random(0x5EC0'0002);
  veloran::json::Array batch;
  for (int i = 0; i < 300; ++i) {
    batch.emplace_back(Object{{"payment", veloran::bench::fixture::random_identifier(random)},
                              {"signature", veloran::crypto::b64(veloran::bench::fixture::random_bytes(random, 2600))}});
  }
  return Object{{"action", Object{{"batch", std::move(batch)}}}, {"height", 1000}, {"time", 1767225600},
                {"parent", veloran::bench::fixture::random_identifier(random)}};
}

Value certificate(int voters) {
  std::mt19937_64 random(0x5EC0'0003);
  Object votes;
  for (int i = 0; i < voters; ++i) votes.set(veloran::bench::fixture::random_identifier(random), "signature");
  return votes;
}

// The checkpoint that the first write of a signature stores: a validator about to sign
// its prepare for the proposal it holds (the block and the timeout certificate that
// opened the round). Stored, it is about 2 KB.
Value checkpoint_with(const Value& block, std::uint64_t round) {
  const Value proposal = Object{{"kind", "proposal"}, {"round", round}, {"block", block}, {"valid", -1},
                                {"proof", Object{}}, {"timeouts", certificate(3)}, {"signature", "s"}};
  const Value prepare =
      Object{{"kind", "prepare"}, {"round", round}, {"height", 1000}, {"parent", veloran::sha3_512_hex("parent")},
             {"voter", veloran::sha3_512_hex("owner")}, {"value", veloran::sha3_512_hex("block")}};
  return Object{{"chain", veloran::sha3_512_hex("chain")}, {"owner", veloran::sha3_512_hex("owner")},
                {"height", 999}, {"parent", veloran::sha3_512_hex("parent")}, {"round", round},
                {"timeouts", certificate(3)}, {"lock", nullptr}, {"valid", nullptr},
                {"signed", Object{{"prepare", prepare}}}, {"proposal", proposal}, {"recovery", nullptr},
                {"presence", Object{}}};
}

void journalwrite_ours(benchmark::State& run) {
  TempDir scratch;
  auto journal = consensus::journal::Journal::open(scratch.file("rounds.sqlite"), true);
  if (!journal.ok()) die(journal.error().message());
  const Value block = big_block();
  if (!journal->write(checkpoint_with(block, 3), true).ok()) die("first write");
  std::vector<Value> checkpoints{checkpoint_with(block, 4), checkpoint_with(block, 5)};
  std::size_t turn = 0;
  for (auto _ : run) {
    if (!journal->write(checkpoints[turn ^= 1], true).ok()) die("write");
  }
}

// The bare durable step: one UPDATE of a 2 KB body and its COMMIT, synchronous=EXTRA.
void journalwrite_baseline(benchmark::State& run) {
  TempDir scratch;
  const std::string path = scratch.file("raw.sqlite");
  if (!veloran::platform::create_new(path).ok()) die("create");
  auto db = sqlite::Database::open(path, "");
  if (!db.ok()) die(db.error().message());
  if (!db->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB NOT NULL) STRICT;"
                   "INSERT INTO t VALUES(1, x'00');")
           .ok()) {
    die("schema");
  }
  const std::string bodies[2] = {std::string(2048, 'a'), std::string(2048, 'b')};
  std::size_t turn = 0;
  for (auto _ : run) {
    if (!db->execute("BEGIN IMMEDIATE").ok()) die("begin");
    auto update = db->prepare("UPDATE t SET body=? WHERE id=1", {sqlite::Blob{bodies[turn ^= 1]}});
    if (!update.ok() || !update->run().ok()) die("update");
    if (!db->execute("COMMIT").ok()) die("commit");
  }
}

const veloran::crypto::SharedKey& signer() {
  static const veloran::crypto::SharedKey key = [] {
    auto made = veloran::crypto::Key::generate();
    if (!made.ok()) die("key");
    return *std::move(made);
  }();
  return key;
}

// A "ZT-mesh-v10" state whose validators are the signer and three others.
veloran::protocol::State signing_state() {
  veloran::protocol::State state;
  state.protocol = veloran::protocol::Generation::v10;
  state.chain = veloran::sha3_512_hex("bench chain");
  state.tip = veloran::sha3_512_hex("bench parent");
  state.height = 999;
  state.time = 1767225600;
  const std::string key_text = veloran::crypto::b64(signer()->public_key());
  state.validators.insert(signer()->address(), {key_text, signer()->address(), 100000000000});
  for (const char* other : {"a", "b", "c"}) {
    const std::string address = veloran::sha3_512_hex(other);
    state.validators.insert(address, {key_text, address, 100000000000});
  }
  return state;
}

// Each iteration signs the prepare of a new round; entering the round is not timed.
consensus::Consensus signing_engine(const TempDir& scratch) {
  auto engine = consensus::Consensus::create(scratch.path(), signing_state(), signer(), std::chrono::seconds(12),
                                             veloran::Clock::system());
  if (!engine.ok()) die(engine.error().message());
  return *std::move(engine);
}

void enginesign_ours(benchmark::State& run) {
  TempDir scratch;
  consensus::Consensus engine = signing_engine(scratch);
  const std::string value = veloran::sha3_512_hex("bench block");
  for (auto _ : run) {
    const std::uint64_t round = engine.round();
    if (!engine.sign(engine.vote(consensus::Kind::prepare, round, engine.own(), value), value, false).ok()) {
      die("sign");
    }
    run.PauseTiming();
    if (!engine.enter(round + 1, Object{}).ok()) die("enter");
    run.ResumeTiming();
  }
}

void enginesign_baseline(benchmark::State& run) {
  TempDir scratch;
  const consensus::Consensus engine = signing_engine(scratch);
  const std::string value = veloran::sha3_512_hex("bench block");
  auto bytes = engine.statement(consensus::Kind::prepare, 0, engine.own(), value, std::nullopt);
  if (!bytes.ok()) die(bytes.error().message());
  for (auto _ : run) {
    auto signature = signer()->sign(*bytes);
    if (!signature.ok() || !veloran::crypto::verify(signer()->public_key(), *bytes, *signature).ok()) die("sign");
  }
}

}  // namespace

BENCHMARK(journalwrite_ours)->Name("journalwrite/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(journalwrite_baseline)->Name("journalwrite/baseline")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(enginesign_ours)->Name("enginesign/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(enginesign_baseline)->Name("enginesign/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
