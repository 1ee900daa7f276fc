// The replica node against the work it cannot avoid.
// replay: Node::open of a profile whose ledger holds 50 blocks of 16 validators, against
// verifying all of their votes on the worker pool. Goal: 0.8.
// replay1000: Node::open of a profile whose ledger holds 1000 blocks of 4 validators,
// nearly all of them carrying a transfer, against verifying their votes and the
// transfers' signatures on the worker pool. Goal: 0.8.
// commit: Node::commit of a block carrying one of 16 pooled transfers, against the two
// durable transactions its crash order needs, bare: BEGIN, INSERT of its row, DELETE of
// the spent pool row, COMMIT, with the 16 check_queued calls of the pruning; then BEGIN,
// UPDATE of the round journal's row to the new height's checkpoint, COMMIT, both with
// synchronous=EXTRA. Goal: 0.8.
// enqueue: Node::enqueue of a transfer, against one composite verify and one
// autocommit insert of its pool row. Goal: 0.8.
// apiread: the status of a node of 16 validators read through the private API's local
// socket (one kept-alive connection, the run loop's taking and waiting on its own
// thread), against the same status built and written in-process. Goal: 0.5.
// apiread8: the same with 8 clients, each on its own kept-alive connection, their reads
// in flight together, against 8 in-process status builds. Goal: 0.5.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.h"
#include "consensus/messages.h"
#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/clock.h"
#include "lib/hash.h"
#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "lib/sqlite.h"
#include "lib/worker_pool.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "profile/database.h"
#include "http/listener.h"
#include "main/run.h"
#include "profile/profile.h"
#include "protocol/state.h"
#include "replica/ledger.h"
#include "replica/node.h"
#include "replica/pool.h"
#include "scratch.h"

namespace {

using namespace veloran;
using json::Object;
using json::Value;

using bench::must;
using bench::scratch;

std::vector<crypto::SharedKey> generate(std::size_t count) {
  std::vector<crypto::SharedKey> keys(count);
  must(WorkerPool::shared().run(count, [&](std::size_t i) -> Status {
    VL_ASSIGN(keys[i], crypto::Key::generate());
    return {};
  }));
  return keys;
}

std::string upgrade_name(int generation) { return "ZT-mesh-v" + std::to_string(generation); }

// A test network of equal founders whose genesis lies an hour back.
struct Network {
  explicit Network(std::size_t founders) : validators(generate(founders)), owners(generate(founders)) {
    faucet = generate(1)[0];
    json::Array members;
    for (std::size_t i = 0; i < founders; ++i) {
      members.push_back(Object{{"owner", crypto::b64(owners[i]->public_key())},
                               {"stake", 1000000000000},
                               {"validator", crypto::b64(validators[i]->public_key())}});
    }
    std::string id = sha3_512_hex("bench network");
    id.replace(0, 22, "5a542d746573746e65743a");
    genesis = Object{{"algorithm", "ML-DSA-87+SLH-DSA-SHA2-256f/AND"},
                     {"faucet", crypto::b64(faucet->public_key())},
                     {"founders", std::move(members)},
                     {"network", id},
                     {"protocol", "ZT-mesh-v2"},
                     {"reserve", 100000000000000},
                     {"time", now() - 3600}};
  }
  protocol::State state() const { return must(protocol::State::from_genesis(genesis)); }

  std::vector<crypto::SharedKey> validators;
  std::vector<crypto::SharedKey> owners;
  crypto::SharedKey faucet;
  Value genesis;
};

// One signed vote of a record.
struct Vote {
  std::string key;  // base64
  std::string statement;
  std::string signature;
};

// Blocks made one after another from the genesis, each certified by every validator.
// The blocks come first; their votes are then signed in one batch on the worker pool.
struct Chain {
  std::vector<Value> records;
  std::vector<protocol::State> states;  // after each record
  std::vector<Vote> votes;

  Chain(const Network& network, const std::vector<Value>& actions) {
    protocol::State state = network.state();
    std::vector<protocol::State> before;  // the state each block is proposed on
    std::vector<Value> blocks;
    for (const Value& action : actions) {
      protocol::Proposal proposal = must(state.propose(action, state.time + 1, Object{}));
      before.push_back(state);
      blocks.push_back(std::move(proposal.block));
      state = std::move(proposal.state);
      states.push_back(state);
    }
    const std::size_t n = network.validators.size();
    votes.resize(2 * n * blocks.size());
    must(WorkerPool::shared().run(votes.size(), [&](std::size_t k) -> Status {
      const std::size_t block = k / (2 * n);
      const std::size_t i = k % (2 * n);
      const crypto::SharedKey& key = network.validators[i % n];
      VL_ASSIGN(votes[k].statement,
                before[block].statement(i < n ? "prepare" : "commit", states[block].tip, key->address(), 0));
      VL_ASSIGN(votes[k].signature, key->sign64(votes[k].statement));
      votes[k].key = crypto::b64(key->public_key());
      return {};
    }));
    for (std::size_t block = 0; block < blocks.size(); ++block) {
      Object prepare;
      Object commit;
      for (std::size_t i = 0; i < n; ++i) {
        prepare.set(network.validators[i]->address(), votes[2 * n * block + i].signature);
        commit.set(network.validators[i]->address(), votes[2 * n * block + n + i].signature);
      }
      Object record;
      record.set("block", std::move(blocks[block]));
      record.set("commit", std::move(commit));
      record.set("prepare", std::move(prepare));
      record.set("round", 0);
      records.emplace_back(std::move(record));
    }
  }
};

replica::Connect no_network() {
  return [](const std::string&, const std::string&, const crypto::SharedKey&,
            const replica::Settings&) -> Result<replica::Network> {
    replica::Network network;
    network.poll = [](std::size_t) { return std::vector<replica::Delivery>(); };
    network.send = [](const std::string&, const Value&) { return true; };
    network.flood = [](const Value&, bool) {};
    network.peers = [] { return std::vector<std::string>(); };
    network.set_public = [](const std::vector<std::pair<std::string, std::string>>&) {};
    network.set_active = [](const std::vector<std::string>&, std::uint64_t, bool, std::string_view) {};
    return network;
  };
}

replica::Node open_node(const std::string& dir, const Network& network) {
  const std::string chain = network.state().chain;
  return must(replica::Node::open(must(profile::Profile::open(dir, chain)), replica::Settings{}, Clock::system(),
                                  no_network()));
}

// A profile of the network's first founder in a new folder, with the chain committed.
std::string profile_with(const Network& network, const Chain& chain, const std::string& name) {
  const std::string dir = scratch() + "/" + name;
  must(profile::create_node(dir, network.genesis, *network.owners[0], network.validators[0], nullptr));
  replica::Node node = open_node(dir, network);
  for (std::size_t i = 0; i < chain.records.size(); ++i) must(node.commit(chain.states[i], chain.records[i]));
  return dir;
}

std::vector<Value> upgrades_to_v10() {
  std::vector<Value> actions;
  for (int generation = 3; generation <= 10; ++generation) actions.push_back(Object{{"upgrade", upgrade_name(generation)}});
  return actions;
}

// The faucet's grant to the payer: {"payment": key and claim signature, "reward": the
// faucet's signature}.
Value grant(const Network& network, const crypto::Key& payer, const std::string& chain) {
  const std::string claim_bytes = must(from_hex(chain)) + payer.public_key();
  const std::string claim =
      crypto::b64(payer.public_key() + must(payer.sign("ZT/pilot/claim/v1" + std::string(1, '\0') + claim_bytes)));
  return Object{{"payment", claim}, {"reward", must(network.faucet->sign64(message("reward", Value(claim))))}};
}

std::string big_endian(std::uint64_t n) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
  return bytes;
}

// A binary transfer and the bytes its signature covers.
struct Transfer {
  Value operation;
  Vote vote;
};

std::vector<Transfer> transfers(const std::vector<std::pair<const crypto::Key*, std::uint64_t>>& payers_and_nonces,
                                const std::string& chain) {
  std::vector<Transfer> out(payers_and_nonces.size());
  must(WorkerPool::shared().run(out.size(), [&](std::size_t i) -> Status {
    const auto& [payer, nonce] = payers_and_nonces[i];
    const std::string record = must(from_hex(chain)) + must(from_hex(sha3_512_hex("payee"))) + big_endian(1 + i) +
                               big_endian(nonce) + payer->public_key();
    out[i].vote.statement = "ZT/tx/v3" + std::string(1, '\0') + record;
    VL_ASSIGN(const std::string signature, payer->sign(out[i].vote.statement));
    out[i].vote.signature = crypto::b64(signature);
    out[i].vote.key = crypto::b64(payer->public_key());
    out[i].operation = Object{{"payment", crypto::b64(record + signature)}};
    return {};
  }));
  return out;
}

// replay

struct ReplayFixture {
  Network network{16};
  Chain chain{network, [] {
                std::vector<Value> actions = upgrades_to_v10();
                actions.resize(50, Object{});
                return actions;
              }()};
  std::string dir = profile_with(network, chain, "replay");
};

const ReplayFixture& replay_fixture() {
  static const ReplayFixture fixture;
  return fixture;
}

// Opens the node of the profile at `dir` once an iteration: the start-up's replay.
void open_each(benchmark::State& run, const std::string& dir, const std::string& chain) {
  for (auto _ : run) {
    run.PauseTiming();
    profile::Profile profile = must(profile::Profile::open(dir, chain));
    run.ResumeTiming();
    std::optional<replica::Node> node =
        must(replica::Node::open(std::move(profile), replica::Settings{}, Clock::system(), no_network()));
    benchmark::DoNotOptimize(node->state.height);
    run.PauseTiming();
    node.reset();
    run.ResumeTiming();
  }
}

// Checks every signature of `checks` on the worker pool once an iteration.
void check_each(benchmark::State& run, const std::vector<Vote>& checks) {
  for (auto _ : run) {
    must(WorkerPool::shared().run(checks.size(), [&](std::size_t i) {
      return crypto::check_signature(checks[i].key, checks[i].signature, checks[i].statement);
    }));
  }
}

void replay_ours(benchmark::State& run) {
  const ReplayFixture& fixture = replay_fixture();
  open_each(run, fixture.dir, fixture.network.state().chain);
}

void replay_baseline(benchmark::State& run) { check_each(run, replay_fixture().chain.votes); }

// replay1000: 4 validators, sixteen payers granted after the upgrades, then blocks of one
// transfer each up to height 1000.

constexpr std::size_t long_ledger = 1000;
constexpr std::size_t long_payers = 16;

struct LongReplayFixture {
  Network network{4};
  std::vector<Vote> checks;  // the votes, then the transfers' signatures
  std::string dir;

  LongReplayFixture() {
    const std::vector<crypto::SharedKey> payers = generate(long_payers);
    const std::string chain_id = network.state().chain;
    std::vector<Value> actions = upgrades_to_v10();
    for (const crypto::SharedKey& payer : payers) actions.push_back(grant(network, *payer, chain_id));
    std::vector<std::pair<const crypto::Key*, std::uint64_t>> plan;
    for (std::size_t j = 0; actions.size() + plan.size() < long_ledger; ++j) {
      plan.emplace_back(payers[j % long_payers].get(), j / long_payers + 1);
    }
    const std::vector<Transfer> paid = transfers(plan, chain_id);
    for (const Transfer& transfer : paid) actions.push_back(transfer.operation);
    Chain chain(network, actions);
    dir = profile_with(network, chain, "replay1000");
    checks = std::move(chain.votes);
    for (const Transfer& transfer : paid) checks.push_back(transfer.vote);
  }
};

const LongReplayFixture& long_replay_fixture() {
  static const LongReplayFixture fixture;
  return fixture;
}

void replay1000_ours(benchmark::State& run) {
  const LongReplayFixture& fixture = long_replay_fixture();
  open_each(run, fixture.dir, fixture.network.state().chain);
}

void replay1000_baseline(benchmark::State& run) { check_each(run, long_replay_fixture().checks); }

// commit and enqueue: one founder, sixteen payers granted after the upgrades

constexpr std::size_t payer_count = 16;
constexpr std::size_t commits = 150;  // enough for every repetition of the commit benchmark

struct PaymentFixture {
  Network network{1};
  std::vector<crypto::SharedKey> payers = generate(payer_count);
  std::string chain_id = network.state().chain;
  Chain chain{network, [&] {
                std::vector<Value> actions = upgrades_to_v10();
                for (const crypto::SharedKey& payer : payers) actions.push_back(grant(network, *payer, chain_id));
                return actions;
              }()};
  std::string dir = profile_with(network, chain, "payments");
};

PaymentFixture& payment_fixture() {
  static PaymentFixture fixture;
  return fixture;
}

// Blocks after the grants, block j carrying the transfer of payer j % 16 with nonce
// j / 16 + 1; before it the pool holds every payer's next transfer.
struct CommitFixture {
  PaymentFixture& payments = payment_fixture();
  std::vector<Transfer> spent;  // in block order; the 16 after the last block too
  std::vector<Value> records;
  std::vector<protocol::State> states;
  std::optional<replica::Node> node;
  std::size_t next = 0;

  CommitFixture() {
    std::vector<std::pair<const crypto::Key*, std::uint64_t>> plan;
    for (std::size_t j = 0; j < commits + payer_count; ++j) {
      plan.emplace_back(payments.payers[j % payer_count].get(), j / payer_count + 1);
    }
    spent = transfers(plan, payments.chain_id);
    std::vector<Value> actions;
    for (std::size_t j = 0; j < commits; ++j) actions.push_back(spent[j].operation);
    // The chain continues from the payments fixture's last state.
    protocol::State state = payments.chain.states.back();
    const Network& network = payments.network;
    for (const Value& action : actions) {
      protocol::Proposal proposal = must(state.propose(action, state.time + 1, Object{}));
      const crypto::SharedKey& key = network.validators[0];
      Object prepare{{key->address(), must(key->sign64(must(state.statement("prepare", proposal.state.tip,
                                                                             key->address(), 0))))}};
      Object commit{{key->address(), must(key->sign64(must(state.statement("commit", proposal.state.tip,
                                                                            key->address(), 0))))}};
      records.push_back(Object{{"block", proposal.block}, {"commit", commit}, {"prepare", prepare}, {"round", 0}});
      state = std::move(proposal.state);
      states.push_back(state);
    }
    const std::string dir = scratch() + "/commit";
    std::filesystem::copy(payments.dir, dir, std::filesystem::copy_options::recursive);
    node.emplace(open_node(dir, network));
    for (std::size_t j = 0; j < payer_count; ++j) must(node->enqueue(spent[j].operation));
  }
};

CommitFixture& commit_fixture() {
  static CommitFixture fixture;
  return fixture;
}

void commit_ours(benchmark::State& run) {
  CommitFixture& fixture = commit_fixture();
  replica::Node& node = *fixture.node;
  for (auto _ : run) {
    const std::size_t j = fixture.next++;
    if (j >= commits) {
      run.SkipWithError("out of prepared blocks");
      break;
    }
    must(node.commit(fixture.states[j], fixture.records[j]));
    run.PauseTiming();
    must(node.enqueue(fixture.spent[j + payer_count].operation));
    run.ResumeTiming();
  }
}

void commit_baseline(benchmark::State& run) {
  CommitFixture& fixture = commit_fixture();
  static sqlite::Database db = [] {
    const std::string path = scratch() + "/commit-baseline.sqlite";
    sqlite::Database made = must(profile::database(path, true));
    must(made.execute(profile::ledger_schema));
    return made;
  }();
  // The round journal's row, as the engine's journal holds it: the checkpoint's bytes
  // and their digest.
  static sqlite::Database journal = [] {
    const std::string path = scratch() + "/commit-baseline-rounds.sqlite";
    must(platform::create_new(path));
    sqlite::Database made = must(sqlite::Database::open(path, "PRAGMA trusted_schema=OFF;"));
    must(made.execute("CREATE TABLE checkpoint(id INTEGER PRIMARY KEY CHECK(id=1), revision INTEGER NOT NULL,"
                      " body BLOB NOT NULL, digest BLOB NOT NULL) STRICT;"
                      "INSERT INTO checkpoint VALUES(1,1,x'',x'');"));
    return made;
  }();
  static const std::vector<std::string> checkpoints = [&] {
    std::vector<std::string> bodies;
    for (const protocol::State& after : fixture.states) {
      bodies.push_back(canonical(consensus::checkpoint(after, fixture.payments.network.validators[0]->address())));
    }
    return bodies;
  }();
  static std::size_t next = 0;
  const auto pool_row = [&](std::size_t j) {
    const Value& operation = fixture.spent[j].operation;
    must(replica::insert_pooled(db, replica::transaction_id(operation), canonical(operation)));
  };
  if (next == 0) {
    for (std::size_t j = 0; j < payer_count; ++j) pool_row(j);
  }
  for (auto _ : run) {
    const std::size_t j = next++;
    if (j >= commits) {
      run.SkipWithError("out of prepared blocks");
      break;
    }
    const protocol::State& before = j == 0 ? fixture.payments.chain.states.back() : fixture.states[j - 1];
    const protocol::State& after = fixture.states[j];
    const std::string bytes = must(replica::stored_bytes(before, fixture.records[j]));
    sqlite::Transaction transaction = must(sqlite::Transaction::begin(db, "BEGIN DEFERRED"));
    must(replica::insert_block(db, after.height, bytes));
    for (std::size_t k = j; k < j + payer_count; ++k) {
      const Value& operation = fixture.spent[k].operation;
      if (!after.check_queued(operation, after.time).ok()) {
        must(replica::delete_pooled(db, replica::transaction_id(operation)));
      }
    }
    must(transaction.commit());
    const Sha3Digest digest = sha3_512(checkpoints[j]);
    sqlite::Transaction checkpoint = must(sqlite::Transaction::begin(journal, "BEGIN DEFERRED"));
    must(must(journal.prepare("UPDATE checkpoint SET revision=revision+1,body=?,digest=? WHERE id=1",
                              {sqlite::Blob{checkpoints[j]},
                               sqlite::Blob{std::string_view(reinterpret_cast<const char*>(digest.data()),
                                                             digest.size())}}))
             .run());
    must(checkpoint.commit());
    run.PauseTiming();
    pool_row(j + payer_count);
    run.ResumeTiming();
  }
}

// enqueue: each repetition starts on a fresh copy of the profile with an empty pool.

constexpr std::size_t admissions = 100;  // per repetition; the pool holds up to 192
constexpr std::size_t repetitions = 8;   // enough for the benchmark script's 5

struct EnqueueFixture {
  PaymentFixture& payments = payment_fixture();
  std::vector<Transfer> signed_transfers = [&] {
    // Each payer's next nonce, to distinct amounts: every one admissible on its own.
    std::vector<std::pair<const crypto::Key*, std::uint64_t>> plan;
    for (std::size_t i = 0; i < admissions * repetitions; ++i) plan.emplace_back(payments.payers[i % payer_count].get(), 1);
    return transfers(plan, payments.chain_id);
  }();
  std::size_t next = 0;
  std::size_t copies = 0;
};

EnqueueFixture& enqueue_fixture() {
  static EnqueueFixture fixture;
  return fixture;
}

void enqueue_ours(benchmark::State& run) {
  EnqueueFixture& fixture = enqueue_fixture();
  const std::string dir = scratch() + "/enqueue" + std::to_string(fixture.copies++);
  std::filesystem::copy(fixture.payments.dir, dir, std::filesystem::copy_options::recursive);
  replica::Node node = open_node(dir, fixture.payments.network);
  for (auto _ : run) {
    if (fixture.next >= fixture.signed_transfers.size()) {
      run.SkipWithError("out of signed transfers");
      break;
    }
    benchmark::DoNotOptimize(must(node.enqueue(fixture.signed_transfers[fixture.next++].operation)));
  }
}

void enqueue_baseline(benchmark::State& run) {
  EnqueueFixture& fixture = enqueue_fixture();
  const std::string path = scratch() + "/enqueue-baseline" + std::to_string(fixture.copies++) + ".sqlite";
  sqlite::Database db = must(profile::database(path, true));
  must(db.execute(profile::ledger_schema));
  std::size_t next = 0;
  for (auto _ : run) {
    const Transfer& transfer = fixture.signed_transfers[next++ % fixture.signed_transfers.size()];
    must(crypto::check_signature(transfer.vote.key, transfer.vote.signature, transfer.vote.statement));
    must(replica::insert_pooled(db, replica::transaction_id(transfer.operation), canonical(transfer.operation)));
  }
}

struct ApiReadFixture {
  Network network{16};
  std::string dir = profile_with(network, Chain(network, {}), "apiread");
};

const ApiReadFixture& apiread_fixture() {
  static const ApiReadFixture fixture;
  return fixture;
}

// One response on a kept-alive connection: the head, then Content-Length bytes.
std::string read_response(platform::Socket& socket, std::string& buffer) {
  char chunk[65536];
  while (true) {
    const std::size_t head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t field = buffer.find("Content-Length: ");
      const std::size_t length = field < head_end ? std::stoul(buffer.substr(field + 16)) : 0;
      if (buffer.size() >= head_end + 4 + length) {
        std::string body = buffer.substr(head_end + 4, length);
        buffer.erase(0, head_end + 4 + length);
        return body;
      }
    }
    const std::size_t got = must(socket.read_some(chunk, sizeof chunk));
    if (got == 0) std::abort();
    buffer.append(chunk, got);
  }
}

// The run loop's part for the API on its own thread, until `stop`: the waiting requests
// (at most a pass's), then the pass's wait, which answers a request that arrives.
class ApiLoop {
 public:
  ApiLoop(http::Listener& listener, replica::Node& node) : thread_([this, &listener, &node] {
    api::Api api;
    while (!stop_) {
      for (std::size_t taken = 0; taken < app::requests_per_pass; ++taken) {
        std::optional<http::Request> request = must(listener.try_receive());
        if (!request) break;
        must(api.handle(node, std::move(*request)));
      }
      if (std::optional<http::Request> request = must(listener.receive_for(app::idle_wait))) {
        must(api.handle(node, std::move(*request)));
      }
    }
  }) {}
  ApiLoop(const ApiLoop&) = delete;
  ApiLoop& operator=(const ApiLoop&) = delete;
  ~ApiLoop() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::string status_request = "GET /node/v1/status HTTP/1.1\r\nHost: localhost\r\n\r\n";

// `clients` kept-alive connections: each iteration sends one status read on every one,
// then reads every reply.
void read_statuses(benchmark::State& run, std::size_t clients) {
  const ApiReadFixture& fixture = apiread_fixture();
  replica::Node node = open_node(fixture.dir, fixture.network);
  const std::string path = scratch() + "/apiread.sock";
  http::Listener listener = must(http::listen(path));
  const ApiLoop loop(listener, node);
  std::vector<platform::Socket> sockets;
  std::vector<std::string> buffers(clients);
  for (std::size_t i = 0; i < clients; ++i) {
    sockets.push_back(must(platform::Socket::connect_local(path, std::chrono::seconds(5))));
  }
  for (auto _ : run) {
    for (platform::Socket& socket : sockets) must(socket.write_all(status_request));
    for (std::size_t i = 0; i < clients; ++i) benchmark::DoNotOptimize(read_response(sockets[i], buffers[i]));
  }
}

void build_statuses(benchmark::State& run, std::size_t count) {
  const ApiReadFixture& fixture = apiread_fixture();
  const replica::Node node = open_node(fixture.dir, fixture.network);
  for (auto _ : run) {
    for (std::size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(canonical(must(node.status())));
  }
}

void apiread_ours(benchmark::State& run) { read_statuses(run, 1); }
void apiread_baseline(benchmark::State& run) { build_statuses(run, 1); }
void apiread8_ours(benchmark::State& run) { read_statuses(run, 8); }
void apiread8_baseline(benchmark::State& run) { build_statuses(run, 8); }

}  // namespace

BENCHMARK(replay_ours)->Name("replay/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(replay_baseline)->Name("replay/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(replay1000_ours)->Name("replay1000/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(replay1000_baseline)->Name("replay1000/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(commit_ours)->Name("commit/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(25);
BENCHMARK(commit_baseline)->Name("commit/baseline")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(25);
BENCHMARK(enqueue_ours)->Name("enqueue/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(admissions);
BENCHMARK(enqueue_baseline)->Name("enqueue/baseline")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(admissions);
BENCHMARK(apiread_ours)->Name("apiread/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(apiread_baseline)->Name("apiread/baseline")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(apiread8_ours)->Name("apiread8/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(apiread8_baseline)->Name("apiread8/baseline")->Unit(benchmark::kMicrosecond)->UseRealTime();
