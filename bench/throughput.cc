// What the network does for its users, against what the rules and the machine allow.
// A 4-validator network of node processes in a network namespace, upgraded to the last
// generation (--interval 1 --timeout 2), under a load of binary transfers from distinct
// senders that a wallet peer hands to one node each as transaction messages, for the
// validators to pass on.
// tps4: the time the network takes to commit 128 of them (measured over 4 blocks' worth),
// against the floor of one block of 128: the leader's proposal, one prepare and one
// commit signed one after another, plus every node's checks of the block's votes (the
// proposal, 4 prepares, 4 commits) and of each payment's signature once, spread over the
// machine's cores. Goal: 0.5.
// finality4: under the same load, from a payment posted to member 0's API to its block's
// commit line on all 4 nodes, against the same floor. Goal: 0.5, and the 99th percentile
// (the counter p99_over_median) at most 3 times the median.
//
// Every payment is signed before the first measurement (signing them live would take the
// machine from the nodes): a tree of funded accounts grown from one claim, then a fixed
// number of payments of 1 coin from each sender. The baselines pause the load and let the
// pools drain first, so that the floor is measured on a machine the network leaves idle.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/hex.h"
#include "lib/json/reader.h"
#include "lib/sqlite.h"
#include "lib/worker_pool.h"
#include "main/child.h"
#include "peers/mesh.h"
#include "scratch.h"
#include "support.h"
#include "wire/record.h"

namespace {

using namespace veloran;
using namespace std::chrono_literals;
using app::testing::Child;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using bench::must;
using bench::scratch;

constexpr std::size_t members = 4;
constexpr std::size_t block_payments = 128;
constexpr std::size_t senders = 512;         // accounts that carry the load
constexpr std::size_t payments_each = 16;     // load payments per sender
constexpr std::size_t finality_accounts = 24;  // accounts whose one payment goes through the API
constexpr std::size_t measured_blocks = 4;   // full blocks' worth of payments a tps4 run waits for
constexpr std::size_t in_flight = 190;       // a node's pool refuses the 193rd operation
constexpr std::uint64_t stale_heights = 3;   // a payment not committed by then is sent again
// A node holds a stranger's frames within a share of 2 MiB until its main thread takes
// them, and ends the session beyond: the wallet hands each node at most this many
// payments (76 KB each) within the window.
constexpr std::size_t pace_payments = 12;
constexpr auto pace_window = 100ms;

bool in_namespace(benchmark::State& state) {
  static std::string why;
  static const bool entered = peers::testing::enter_fresh_network(why);
  if (!entered) state.SkipWithError(("no network namespace: " + why).c_str());
  return entered;
}

std::string endpoint(std::size_t i) { return std::string(peers::testing::test_host) + ":" + std::to_string(31300 + i); }

std::string big_endian(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
  return bytes;
}

// The 57323 bytes of a binary payment.
std::string payment_bytes(const crypto::Key& sender, const std::string& raw_chain, const std::string& recipient,
                          std::uint64_t amount, std::uint64_t nonce) {
  const std::string record =
      raw_chain + must(from_hex(recipient)) + big_endian(amount) + big_endian(nonce) + sender.public_key();
  return record + must(sender.sign("ZT/tx/v3" + std::string(1, '\0') + record));
}

// One HTTP request over the local socket: the status code and the body of the reply.
std::pair<int, std::string> post(const std::string& socket_path, const std::string& route, const std::string& body) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  const timeval patience{90, 0};  // a parked payment is answered within 70 s
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "POST " + route + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return {0, reply};
  return {std::stoi(reply.substr(9, 3)), reply.substr(head_end + 4)};
}

// The node processes, stopped with the program when a failure ends it at once.
std::vector<pid_t>& node_pids() {
  static std::vector<pid_t> pids;
  return pids;
}

void fatal(const std::string& what) {
  std::fprintf(stderr, "throughput: %s\n", what.c_str());
  for (const pid_t pid : node_pids()) ::kill(pid, SIGKILL);
  std::error_code ignored;
  std::filesystem::remove_all(scratch(), ignored);
  std::abort();
}

// A payment of the plan, signed ahead.
struct Planned {
  std::string text;                      // the base64 of the payment's bytes
  std::optional<std::size_t> recipient;  // the account it funds, if any
};

struct Account {
  crypto::SharedKey key;
  std::deque<Planned> payments;  // in nonce order
  bool funded = false;
  bool flying = false;  // its front payment is sent and not yet committed
};

// The network, the wallet peer and the load, driven by a thread of their own.
class Network {
 public:
  Network() {
    const std::string dir = scratch() + "/net4";
    const app::testing::Finished made = app::testing::run({"--bootstrap", dir, "--count", std::to_string(members)});
    if (made.status != 0) fatal(made.err);
    chain_ = made.out.substr(0, made.out.size() - 1);
    api_socket_ = scratch() + "/api0.sock";
    for (std::size_t i = 0; i < members; ++i) {
      std::vector<std::string> arguments = {"--node", dir + "/" + std::to_string(i), "--pin", chain_, "--listen",
                                            endpoint(i), "--interval", "1", "--timeout", "2", "--activate",
                                            "--activate-staking"};
      for (std::size_t j = 0; j < members; ++j) {
        if (j != i) arguments.insert(arguments.end(), {"--seed", endpoint(j)});
      }
      if (i == 0) arguments.insert(arguments.end(), {"--api-socket", api_socket_});
      nodes_.push_back(std::make_unique<Child>(arguments));
      node_pids().push_back(nodes_.back()->pid());
      lines_.emplace_back();
      read_.push_back(0);
    }
    ledger_.emplace(must(sqlite::Database::open(dir + "/0/ledger.sqlite", "PRAGMA trusted_schema=OFF;")));
    std::vector<std::string> seeds;
    for (std::size_t i = 0; i < members; ++i) seeds.push_back(endpoint(i));
    wallet_ = must(peers::Mesh::create(scratch() + "/wallet", chain_, must(crypto::Key::generate()), endpoint(9),
                                       seeds, std::nullopt));
    plan();
    driver_ = std::thread([this] { drive(); });
    wait_for([&] { return v10_; }, 600s, "the upgrades to the last generation");
    claim();
    wait_for([&] { return funded_ == accounts_.size(); }, 900s, "the funding of the accounts");
  }

  ~Network() {
    stop_ = true;
    driver_.join();
  }

  // Starts flooding load payments and lets two blocks fill the pools, unless flooding
  // already; or stops and waits until nothing sent is pending.
  void resume() {
    std::unique_lock lock(mutex_);
    if (load_) return;
    load_ = true;
    for (int block = 0; block < 2; ++block) next_commit(lock);
  }
  void pause() {
    {
      std::unique_lock lock(mutex_);
      load_ = false;
    }
    wait_for([&] { return flying_ == 0; }, 120s, "the pools to drain");
  }

  // The time node 0 needs per block's worth of load payments, once the pools are full,
  // measured over `measured_blocks` of them: under the load, blocks alternate between a
  // full batch and what reached the pools since the last commit (they hold 192, so a
  // commit of 128 leaves 64 at most), so a window of one block would measure either.
  double block_time() {
    const std::size_t window = measured_blocks * block_payments;
    resume();
    std::unique_lock lock(mutex_);
    next_commit(lock);
    const std::size_t from = committed_;
    const Clock::time_point start = commit_times_[height_];
    while (committed_ < from + window) {
      if (exhausted()) fatal("the load ran out: raise payments_each");
      next_commit(lock);
    }
    return Seconds(commit_times_[height_] - start).count() * static_cast<double>(block_payments) /
           static_cast<double>(committed_ - from);
  }

  // Posts the next finality account's payment to member 0's API; the time from the post
  // to its block's commit line on every node.
  double finality() {
    resume();
    std::string body;
    {
      std::unique_lock lock(mutex_);
      if (api_payments_.empty()) fatal("no API payments left: raise finality_accounts");
      body = std::move(api_payments_.front());
      api_payments_.pop_front();
    }
    const Clock::time_point start = Clock::now();
    const auto [status, reply] = post(api_socket_, "/api/transfer", body);
    if (status != 200) fatal("API payment refused: " + reply);
    // Answered at its commit, or as queued while the network falls back on its branch
    // engine: then its block is found among node 0's stored blocks.
    const json::Value answer = must(loads(reply, reply.size()));
    std::optional<std::uint64_t> height =
        answer.find("height") != nullptr ? answer.find("height")->as_u64() : std::nullopt;
    if (!height) fatal("API payment refused: " + reply);
    std::unique_lock lock(mutex_);
    if (*height == 0) {
      const std::string text = crypto::b64(body);
      watched_.emplace(text, 0);
      if (!changed_.wait_for(lock, 120s, [&] { return watched_.at(text) != 0; })) fatal("the API payment was lost");
      height = watched_.at(text);
      watched_.erase(text);
    }
    if (!changed_.wait_for(lock, 60s, [&] {
          return std::all_of(lines_.begin(), lines_.end(), [&](const auto& seen) { return seen.contains(*height); });
        })) {
      fatal("a node did not commit the API payment's block");
    }
    Clock::time_point last = start;
    for (const auto& seen : lines_) last = std::max(last, seen.at(*height));
    const double taken = Seconds(last - start).count();
    samples_.push_back(taken);
    return taken;
  }

  // Heights from a load payment's first sending to its block, sorted.
  std::vector<std::uint64_t> waits() {
    std::unique_lock lock(mutex_);
    std::vector<std::uint64_t> sorted = waits_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  std::vector<double> samples() {
    std::unique_lock lock(mutex_);
    return samples_;
  }

 private:
  bool exhausted() const { return load_left_ == 0 && flying_ == 0; }

  void next_commit(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t at = height_;
    if (!changed_.wait_for(lock, 60s, [&] { return height_ > at; })) fatal("no commit for 60 s");
  }

  template <class Done>
  void wait_for(Done done, std::chrono::seconds limit, const char* what) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, done)) fatal(std::string("timed out waiting for ") + what);
  }

  // Keys for every account and every payment signed: account 0 is funded by a claim,
  // account i by account i - 2^k (the doubling tree, half the sender's balance each),
  // then each of the first `senders` accounts pays 1 coin `payments_each` times and each
  // of the others pays once, through the API.
  void plan() {
    const std::size_t count = senders + finality_accounts;
    accounts_.resize(count);
    WorkerPool& pool = WorkerPool::shared();
    must(pool.run(count, [&](std::size_t i) -> Status {
      VL_ASSIGN(accounts_[i].key, crypto::Key::generate());
      return {};
    }));
    struct Job {
      std::size_t sender;
      std::string recipient;
      std::uint64_t amount;
      std::uint64_t nonce;
      std::optional<std::size_t> funds;
      std::string text;
    };
    std::vector<Job> jobs;
    std::vector<std::uint64_t> balance(count, 0), nonce(count, 0);
    balance[0] = 100000000;  // a claim's grant
    for (std::size_t step = 1; step < count; step *= 2) {
      for (std::size_t i = 0; i < step && i + step < count; ++i) {
        const std::uint64_t amount = balance[i] / 2;
        balance[i] -= amount;
        balance[i + step] = amount;
        jobs.push_back({i, accounts_[i + step].key->address(), amount, ++nonce[i], i + step, {}});
      }
    }
    std::mt19937_64 random(1);
    const auto leaf = [&] {
      std::string raw(64, '\0');
      for (char& c : raw) c = static_cast<char>(random());
      return to_hex(raw);
    };
    for (std::size_t round = 0; round < payments_each; ++round) {
      for (std::size_t i = 0; i < senders; ++i) jobs.push_back({i, leaf(), 1, ++nonce[i], std::nullopt, {}});
    }
    for (std::size_t i = senders; i < count; ++i) jobs.push_back({i, leaf(), 1, ++nonce[i], std::nullopt, {}});
    const std::string raw_chain = must(from_hex(chain_));
    must(pool.run(jobs.size(), [&](std::size_t j) -> Status {
      Job& job = jobs[j];
      job.text = payment_bytes(*accounts_[job.sender].key, raw_chain, job.recipient, job.amount, job.nonce);
      return {};
    }));
    for (Job& job : jobs) {
      if (job.sender >= senders && !job.funds) {
        api_payments_.push_back(std::move(job.text));
        continue;
      }
      if (!job.funds) ++load_left_;
      accounts_[job.sender].payments.push_back(Planned{crypto::b64(job.text), job.funds});
    }
  }

  // Account 0's grant, through member 0's API (answered once committed).
  void claim() {
    const crypto::Key& key = *accounts_[0].key;
    const std::string signed_bytes =
        "ZT/pilot/claim/v1" + std::string(1, '\0') + must(from_hex(chain_)) + key.public_key();
    const auto [status, reply] = post(api_socket_, "/api/claim", key.public_key() + must(key.sign(signed_bytes)));
    if (status != 200) fatal("claim refused: " + reply);
    std::unique_lock lock(mutex_);
    accounts_[0].funded = true;
    funded_ = 1;
    changed_.notify_all();
  }

  void drive() {
    std::unordered_map<std::string, std::size_t> sent;  // payment text -> its sender
    std::map<std::string, std::uint64_t> sent_at;       // payment text -> height when sent
    std::unordered_map<std::string, std::uint64_t> first_sent;  // load payment text -> height
    // Per node, the payments still to hand to its session: a session's queue takes 96
    // frames, and a fresh session (a replaced one too) has lost what the old one held.
    // A new payment goes to one node, as from a wallet, and the validators pass it on.
    std::map<std::string, std::deque<std::string>> backlog;
    std::map<std::string, std::deque<Clock::time_point>> handed;  // per node, the recent hand-overs
    std::unordered_map<std::string, std::string> handed_to;       // payment text -> its node
    std::size_t turn = 0;
    const auto to_one_node = [&](const std::string& text) {
      const std::vector<std::string> peers = wallet_->peers();
      if (peers.empty()) return;  // owed to the first fresh session
      const std::string& peer = peers[turn++ % peers.size()];
      handed_to[text] = peer;
      backlog[peer].push_back(text);
    };
    const auto to_every_node = [&](const std::string& text) {
      for (const std::string& peer : wallet_->peers()) backlog[peer].push_back(text);
    };
    std::uint64_t read_height = 0;
    while (!stop_) {
      const Clock::time_point now = Clock::now();
      std::unique_lock lock(mutex_);
      for (std::size_t i = 0; i < members; ++i) take_lines(i, now);
      for (std::size_t i = 0; i < 2; ++i) {
        for (const auto& [peer, message] : wallet_->poll(64)) {
          if (!message.is_null()) continue;
          std::deque<std::string>& owed = backlog[peer];
          owed.clear();
          for (const auto& [text, at] : sent_at) {
            const auto to = handed_to.find(text);
            if (to == handed_to.end() || to->second == peer) {
              handed_to[text] = peer;
              owed.push_back(text);
            }
          }
        }
      }
      // Settle what node 0 committed.
      while (read_height < height_) {
        ++read_height;
        std::string raw;
        {
          // The read is done before the decoding: a reader holding the ledger delays
          // node 0's next commit.
          sqlite::Statement row = must(ledger_->prepare("SELECT raw FROM blocks WHERE h=?",
                                                       {static_cast<std::int64_t>(read_height)}));
          if (!must(row.step())) fatal("no stored block " + std::to_string(read_height));
          raw = must(row.blob(0));
        }
        const json::Value record = must(wire::decode_record(raw, std::uint64_t{1} << 32));
        const json::Value* action = record.find("block") ? record.find("block")->find("action") : nullptr;
        std::vector<const json::Value*> carried;
        if (action != nullptr && action->find("batch") != nullptr && action->find("batch")->as_array()) {
          for (const json::Value& item : *action->find("batch")->as_array()) carried.push_back(&item);
        } else if (action != nullptr) {
          carried.push_back(action);
        }
        for (const json::Value* item : carried) {
          const json::Value* payment = item->find("payment");
          const std::string* text = payment ? payment->as_string() : nullptr;
          if (text == nullptr) continue;
          if (const auto watched = watched_.find(*text); watched != watched_.end()) watched->second = read_height;
          const auto found = sent.find(*text);
          if (found == sent.end()) continue;
          Account& account = accounts_[found->second];
          const Planned done = std::move(account.payments.front());
          account.payments.pop_front();
          account.flying = false;
          --flying_;
          if (done.recipient) {
            accounts_[*done.recipient].funded = true;
            ++funded_;
          } else {
            --load_left_;
            ++committed_;
            waits_.push_back(read_height - first_sent.at(*text));
            first_sent.erase(*text);
          }
          sent_at.erase(*text);
          handed_to.erase(*text);
          sent.erase(found);
        }
      }
      // Send again what the pools may have refused.
      for (auto& [text, at] : sent_at) {
        if (height_ >= at + stale_heights) {
          to_every_node(text);
          at = height_;
        }
      }
      // Fill the window with payments whose sender is funded and has nothing pending.
      const bool funding = funded_ < accounts_.size();
      for (std::size_t i = 0; i < accounts_.size() && flying_ < in_flight && (funding || load_); ++i) {
        Account& account = accounts_[i];
        if (!account.funded || account.flying || account.payments.empty()) continue;
        const Planned& next = account.payments.front();
        if (funding && !next.recipient) continue;  // the tree first
        to_one_node(next.text);
        account.flying = true;
        ++flying_;
        sent.emplace(next.text, i);
        sent_at.emplace(next.text, height_);
        if (!next.recipient) first_sent.emplace(next.text, height_);
      }
      for (auto& [peer, owed] : backlog) {
        std::deque<Clock::time_point>& recent = handed[peer];
        while (!recent.empty() && now - recent.front() >= pace_window) recent.pop_front();
        for (; !owed.empty() && recent.size() < pace_payments; owed.pop_front()) {
          if (!sent_at.contains(owed.front())) continue;  // committed meanwhile
          if (!wallet_->send(peer, json::Object{{"tx", json::Object{{"payment", owed.front()}}}})) break;
          recent.push_back(now);
        }
      }
      changed_.notify_all();
      lock.unlock();
      std::this_thread::sleep_for(2ms);
    }
  }

  // New commit lines of node i, with the time they were read.
  void take_lines(std::size_t i, Clock::time_point now) {
    const std::string& out = nodes_[i]->output();
    for (std::size_t end; (end = out.find('\n', read_[i])) != std::string::npos; read_[i] = end + 1) {
      const std::string_view line(out.data() + read_[i], end - read_[i]);
      const std::size_t block = line.find(" block=");
      if (!line.starts_with("ZT-mesh-v") || block == std::string_view::npos) continue;
      const std::uint64_t height = std::strtoull(line.data() + block + 7, nullptr, 10);
      lines_[i].emplace(height, now);
      if (i != 0) continue;
      if (line.starts_with("ZT-mesh-v10 ")) v10_ = true;
      height_ = std::max(height_, height);
      commit_times_[height] = now;
    }
  }

  std::string chain_;
  std::string api_socket_;
  std::vector<std::unique_ptr<Child>> nodes_;
  std::vector<std::size_t> read_;
  std::optional<sqlite::Database> ledger_;
  std::unique_ptr<peers::Mesh> wallet_;
  std::vector<Account> accounts_;
  std::deque<std::string> api_payments_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::map<std::uint64_t, Clock::time_point>> lines_;  // per node: height -> seen
  std::map<std::uint64_t, Clock::time_point> commit_times_;        // node 0's
  std::uint64_t height_ = 0;                                       // node 0's
  bool v10_ = false;
  bool load_ = false;
  std::size_t funded_ = 0;
  std::size_t flying_ = 0;
  std::size_t load_left_ = 0;
  std::size_t committed_ = 0;  // load payments
  std::vector<double> samples_;
  std::vector<std::uint64_t> waits_;
  std::unordered_map<std::string, std::uint64_t> watched_;  // API payments answered as queued -> block
  std::atomic<bool> stop_ = false;
  std::thread driver_;
};

Network& network() {
  static Network running;
  return running;
}

// One block's floor: three signatures one after another, then the 4 nodes' checks of
// the block's 9 votes and its 128 payments on the worker pool.
double block_floor() {
  static const crypto::SharedKey key = crypto::Key::generate().value();
  static const std::string bytes(512, 'h');
  static const std::string signature = key->sign(bytes).value();
  const Clock::time_point start = Clock::now();
  for (int sign = 0; sign < 3; ++sign) benchmark::DoNotOptimize(key->sign(bytes));
  must(WorkerPool::shared().run(members * (block_payments + 9), [&](std::size_t) -> Status {
    return crypto::verify(key->public_key(), bytes, signature);
  }));
  return Seconds(Clock::now() - start).count();
}

void floor_baseline(benchmark::State& state) {
  if (!in_namespace(state)) return;
  network().pause();
  for (auto _ : state) state.SetIterationTime(block_floor());
}

void tps4_ours(benchmark::State& state) {
  if (!in_namespace(state)) return;
  double taken = 0;
  for (auto _ : state) {
    const double block = network().block_time();
    taken += block;
    state.SetIterationTime(block);
  }
  state.counters["payments_per_s"] = static_cast<double>(block_payments * state.iterations()) / taken;
  // The tail: how many blocks a payment waits, at the median and the 99th percentile.
  const std::vector<std::uint64_t> waits = network().waits();
  if (!waits.empty()) {
    state.counters["wait_blocks_median"] = static_cast<double>(waits[waits.size() / 2]);
    state.counters["wait_blocks_p99"] = static_cast<double>(waits[std::min(waits.size() - 1, waits.size() * 99 / 100)]);
  }
}

void finality4_ours(benchmark::State& state) {
  if (!in_namespace(state)) return;
  for (auto _ : state) state.SetIterationTime(network().finality());
  std::vector<double> samples = network().samples();
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  state.counters["median_s"] = median;
  state.counters["p99_s"] = p99;
  state.counters["p99_over_median"] = p99 / median;
}

}  // namespace

BENCHMARK(tps4_ours)->Name("tps4/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_baseline)->Name("tps4/baseline")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(finality4_ours)->Name("finality4/ours")->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_baseline)->Name("finality4/baseline")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
