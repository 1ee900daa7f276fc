// Four validator processes that climb from the generation of a fresh bootstrap through
// every upgrade to the last one (--activate --activate-staking), then carry a load of
// payments from hundreds of accounts while nodes are killed and restarted and one is
// held stopped; judged from their output, member 0's API and their stored files.
//
// The accounts are funded by claims through member 0's API and then by transfers; the
// load goes out mostly as a peer's transaction messages (an in-process mesh session of
// the test's own), some as binary and JSON transfers through the API, within its
// per-caller write limit. Every payment sent is tracked until a stored block holds it:
// none may be held twice, none lost, and every height the API answered must hold it.
//
// VELORAN_NETWORK_KILLS sets how many kills and restarts run (10 by default);
// VELORAN_SEED repeats the random moments of a run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/sqlite.h"
#include "network/network.h"
#include "peers/mesh.h"
#include "peers/support.h"
#include "protocol/payments/signed_action.h"
#include "protocol/values.h"
#include "support/private_home.h"
#include "support/random.h"
#include "support/temp_dir.h"
#include "wire/record.h"

namespace veloran::app {
namespace {

using namespace std::chrono_literals;
using network::Clock;
using network::Member;
using network::Network;
using network::Wallet;
using testing::Finished;

const std::string& home = veloran::testing::private_home();

constexpr std::size_t members = 4;
constexpr std::size_t claimed_accounts = 16;  // funded by the API's claims
constexpr std::size_t api_accounts = 4;       // of those, the ones that pay through the API
constexpr std::size_t funded_goal = 256;      // accounts funded before the load
constexpr std::size_t batch_goal = 64;        // transfers in one block, at least once
constexpr std::size_t signers = 8;            // threads that sign payments
constexpr std::size_t in_flight = 160;        // payments under way at most, below the pool's cap
constexpr std::size_t flood_share = 12;       // payments flooded per 100 ms, within a node's share for outsiders
constexpr int mesh_port = 31190;
constexpr std::uint64_t claim_amount = 100000000;  // the test coins one claim brings

const std::vector<std::string> generations = {"ZT-mesh-v2", "ZT-mesh-v3", "ZT-mesh-v4", "ZT-mesh-v5", "ZT-mesh-v6",
                                              "ZT-mesh-v7", "ZT-mesh-v8", "ZT-mesh-v9", "ZT-mesh-v10"};

bool batch_generation(const std::string& generation) {
  return generation == "ZT-mesh-v8" || generation == "ZT-mesh-v9" || generation == "ZT-mesh-v10";
}

// Runs every job on a few threads; signing a payment takes tens of milliseconds.
template <class Job>
void in_parallel(std::size_t count, const Job& job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min(count, signers); ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) job(i);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

std::uint64_t number_in(const std::string& reply, const std::string& member) {
  const Result<json::Value> value = loads(reply, reply.size());
  if (!value.ok() || value->find(member) == nullptr || !value->find(member)->as_u64()) return 0;
  return *value->find(member)->as_u64();
}

// The accounts of the load and every payment sent from them, followed into the ledger.
class Load {
 public:
  struct Account {
    Wallet wallet;
    std::uint64_t balance = 0;  // as the stored blocks leave it
    std::uint64_t nonce = 0;
    bool busy = false;  // a payment of it is under way
  };
  struct Payment {
    std::size_t from = 0, to = 0;
    std::uint64_t amount = 0, nonce = 0;
    json::Value operation;
    Clock::time_point sent;
    bool by_api = false;
  };

  Load(Network& network, std::size_t accounts, veloran::testing::Random& random)
      : network_(network), random_(random), accounts_(accounts) {}

  std::vector<Account>& accounts() { return accounts_; }

  // Joins the network as a peer that is no validator: an in-process mesh seeded with the
  // members.
  void connect(const std::string& directory) {
    std::vector<std::string> seeds;
    for (std::size_t i = 0; i < network_.size(); ++i) seeds.push_back(network_.endpoint(i));
    Result<std::unique_ptr<peers::Mesh>> made = peers::Mesh::create(
        directory, network_.chain, crypto::Key::generate().value(),
        std::string(peers::testing::test_host) + ":" + std::to_string(mesh_port), seeds, std::nullopt,
        peers::Options{
            {}, [this](const peers::Dropped& dropped) { drops_.push_back(dropped.step + " " + dropped.reason); }});
    ASSERT_TRUE(made.ok()) << made.error().render();
    mesh_ = std::move(*made);
  }

  // One step of the load: the mesh polled, newly stored blocks read, lost payments sent
  // again and, when `flowing`, a payment from every idle account.
  void step() {
    if (mesh_) mesh_->poll(256);
    // A peer that is no validator may have only a small share of a node's inbox taken
    // by its frames: the payments go out a few at a time.
    if (mesh_ && Clock::now() >= next_flood_) {
      next_flood_ = Clock::now() + 100ms;
      for (std::size_t n = 0; n < flood_share && !outbox_.empty(); ++n) {
        mesh_->flood(json::Object{{"tx", outbox_.front()}}, true);
        outbox_.pop_front();
      }
    }
    if (Clock::now() < next_scan_) return;
    next_scan_ = Clock::now() + 200ms;
    scan();
    for (auto& [key, payment] : sent_) {
      if (!payment.by_api && Clock::now() - payment.sent > 20s) {
        payment.sent = Clock::now();
        ++resent_;
        outbox_.push_back(payment.operation);
      }
    }
    if (flowing && outbox_.empty()) send_wave();
  }

  // Sends a payment from every account with coins to spare and none under way (not the
  // API's), each to a random other account.
  void send_wave(std::uint64_t divisor = 1000) {
    std::vector<Payment> wave;
    for (std::size_t i = api_accounts; i < accounts_.size() && sent_.size() + wave.size() < in_flight; ++i) {
      Account& account = accounts_[i];
      if (account.busy || account.balance < 2 * divisor) continue;
      std::size_t to = random_.below(accounts_.size() - 1);
      if (to >= i) ++to;
      wave.push_back({i, to, account.balance / divisor, account.nonce + 1, {}, {}, false});
    }
    send(wave);
  }

  // Funds new accounts: every funded account (not the API's) pays half its coins to the
  // next account without any, until `goal` accounts hold coins.
  void fund(std::size_t goal) {
    std::size_t next = 0;
    while (next < accounts_.size() && accounts_[next].balance > 0) ++next;
    std::vector<Payment> wave;
    for (std::size_t i = api_accounts; i < accounts_.size() && next < goal; ++i) {
      Account& account = accounts_[i];
      if (account.busy || account.balance < 2 || i >= next) continue;
      wave.push_back({i, next++, account.balance / 2, account.nonce + 1, {}, {}, false});
    }
    send(wave);
  }

  // A payment from an API account, built for posting, `ahead` nonces past the stored
  // one; tracked like the others.
  std::string api_transfer(std::size_t from, std::size_t to, std::uint64_t amount, std::uint64_t ahead = 1) {
    Account& account = accounts_[from];
    const std::uint64_t nonce = account.nonce + ahead;
    const std::string body =
        account.wallet.transfer_to(network_.chain, accounts_[to].wallet.key->address(), amount, nonce);
    track({from, to, amount, nonce, json::Object{{"payment", crypto::b64(body)}}, Clock::now(), true});
    return body;
  }
  // The same as a signed JSON action of kind "transfer".
  json::Value api_action(std::size_t from, std::size_t to, std::uint64_t amount) {
    Account& account = accounts_[from];
    json::Value action =
        *protocol::payments::signed_action(network_.chain, *account.wallet.key, account.nonce + 1, "transfer", nullptr,
                                           amount, accounts_[to].wallet.key->address());
    track({from, to, amount, account.nonce + 1, action, Clock::now(), true});
    return action;
  }
  // A claim about to be posted: the account it funds.
  void claiming(std::size_t account, const std::string& claim) { claims_[crypto::b64(claim)] = account; }
  // What the API answered for a payment: a height, or a refusal (nothing was pooled)
  // or no answer (sent again as a peer's message, as the node may have lost it).
  void answered(const std::string& key, int code, std::uint64_t height) {
    if (code == 200 && height > 0) answered_.emplace_back(key, height);
    const auto found = sent_.find(key);
    if (found == sent_.end()) return;
    if (code >= 400 && code < 500) {
      accounts_[found->second.from].busy = false;
      sent_.erase(found);
    } else if (code != 200) {
      found->second.by_api = false;
    }
  }

  // What the load's peer sees: its sessions and the last errors its mesh dropped.
  std::string describe() const {
    std::string text = std::to_string(sent_.size()) + " payments waiting, " +
                       std::to_string(mesh_ ? mesh_->peers().size() : 0) + " sessions, blocks read up to " +
                       std::to_string(scanned_) + ";";
    for (std::size_t i = drops_.size() > 5 ? drops_.size() - 5 : 0; i < drops_.size(); ++i) {
      text += " " + drops_[i] + ";";
    }
    return text;
  }

  // True when nothing sent is still waiting for its block.
  bool settled() const { return sent_.empty(); }
  std::size_t funded() const {
    return static_cast<std::size_t>(
        std::count_if(accounts_.begin(), accounts_.end(), [](const Account& a) { return a.balance > 0; }));
  }
  std::uint64_t scanned() const { return scanned_; }
  std::size_t committed() const { return committed_.size(); }
  std::size_t largest_block() const { return largest_; }
  std::size_t resent() const { return resent_; }
  const std::map<std::uint64_t, std::size_t>& batches() const { return batches_; }
  const std::vector<std::pair<std::string, std::uint64_t>>& answers() const { return answered_; }
  const std::unordered_map<std::string, std::uint64_t>& holdings() const { return committed_; }

  bool flowing = false;

 private:
  static std::string key_of(const json::Value& operation) {
    if (const json::Value* payment = operation.find("payment"); payment && payment->is_string()) {
      return *payment->as_string();
    }
    return canonical(operation);
  }

  void track(Payment payment) {
    accounts_[payment.from].busy = true;
    sent_.emplace(key_of(payment.operation), std::move(payment));
  }

  void send(std::vector<Payment>& wave) {
    if (wave.empty()) return;
    in_parallel(wave.size(), [&](std::size_t i) {
      Payment& payment = wave[i];
      const std::string body = accounts_[payment.from].wallet.transfer_to(
          network_.chain, accounts_[payment.to].wallet.key->address(), payment.amount, payment.nonce);
      payment.operation = json::Object{{"payment", crypto::b64(body)}};
    });
    for (Payment& payment : wave) {
      payment.sent = Clock::now();
      outbox_.push_back(payment.operation);
      track(std::move(payment));
    }
  }

  // Reads the blocks stored since the last scan from a running member's ledger.
  void scan() {
    const Member* source = nullptr;
    for (std::size_t i = 0; i < network_.size(); ++i) {
      const Member& member = network_[i];
      if (member.child && (source == nullptr || member.printed > source->printed)) source = &member;
    }
    if (source == nullptr || source->printed <= scanned_) return;
    Result<sqlite::Database> ledger = sqlite::Database::open(source->dir + "/ledger.sqlite", "");
    if (!ledger.ok()) return;
    // The rows are copied out first: a read held open makes the node's commit wait.
    std::vector<std::pair<std::uint64_t, std::string>> stored;
    {
      Result<sqlite::Statement> rows = ledger->prepare("SELECT h,raw FROM blocks WHERE h>? ORDER BY h LIMIT 32",
                                                       {static_cast<std::int64_t>(scanned_)});
      if (!rows.ok()) return;
      for (Result<bool> more = rows->step(); more.ok() && *more; more = rows->step()) {
        stored.emplace_back(static_cast<std::uint64_t>(*rows->integer(0)), *rows->blob(1));
      }
    }
    for (const auto& [height, raw] : stored) {
      if (height != scanned_ + 1) return;
      Result<json::Value> record = wire::decode_record(raw, std::uint64_t{1} << 32);
      if (!record.ok()) return;
      take(height, protocol::member_or_null(*record->find("block"), "action"));
      scanned_ = height;
    }
  }

  void take(std::uint64_t height, const json::Value& action) {
    std::size_t transfers = 0;
    for (const json::Value& operation : protocol::operations(action)) {
      if (protocol::is_transfer(operation)) ++transfers;
      const std::string key = key_of(operation);
      if (const auto claim = claims_.find(key); claim != claims_.end() && operation.find("reward") != nullptr) {
        const auto [held, fresh] = committed_.emplace(key, height);
        EXPECT_TRUE(fresh) << "a claim was held at heights " << held->second << " and " << height;
        if (fresh) accounts_[claim->second].balance += claim_amount;
        continue;
      }
      const auto found = sent_.find(key);
      if (found == sent_.end()) continue;
      const auto [held, fresh] = committed_.emplace(key, height);
      EXPECT_TRUE(fresh) << "a payment was held at heights " << held->second << " and " << height;
      const Payment& payment = found->second;
      Account& from = accounts_[payment.from];
      EXPECT_EQ(payment.nonce, from.nonce + 1) << "height " << height;
      from.nonce = payment.nonce;
      from.balance -= payment.amount;
      from.busy = false;
      accounts_[payment.to].balance += payment.amount;
      // Other payments of the same sender and nonce (an API payment sent again) can no
      // longer be held.
      for (auto other = sent_.begin(); other != sent_.end();) {
        if (other != found && other->second.from == payment.from && other->second.nonce <= payment.nonce) {
          other = sent_.erase(other);
        } else {
          ++other;
        }
      }
      sent_.erase(found);
    }
    largest_ = std::max(largest_, transfers);
    if (transfers >= batch_goal) batches_[height] = transfers;
  }

  Network& network_;
  veloran::testing::Random& random_;
  std::vector<Account> accounts_;
  std::unique_ptr<peers::Mesh> mesh_;
  std::deque<json::Value> outbox_;  // payments still to flood
  Clock::time_point next_flood_;
  std::vector<std::string> drops_;
  std::unordered_map<std::string, Payment> sent_;
  std::unordered_map<std::string, std::uint64_t> committed_;  // payment → the height that holds it
  std::unordered_map<std::string, std::size_t> claims_;       // claim body → account
  std::vector<std::pair<std::string, std::uint64_t>> answered_;
  std::map<std::uint64_t, std::size_t> batches_;  // height → transfers, for blocks of batch_goal or more
  std::uint64_t scanned_ = 0;
  std::size_t largest_ = 0;
  std::size_t resent_ = 0;
  Clock::time_point next_scan_;
};

std::optional<json::Value> status_of(const Network& network) {
  const auto [code, body] = network::request(network.api_socket, "/node/v1/status", std::nullopt);
  if (code != 200) return std::nullopt;
  Result<json::Value> value = loads(body, body.size());
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

// The validator a member signs as, from its journal.
std::string owner_of(const Member& member) {
  Result<sqlite::Database> journal = sqlite::Database::open(member.dir + "/rounds.sqlite", "");
  if (!journal.ok()) return "";
  Result<sqlite::Statement> row = journal->prepare("SELECT body FROM checkpoint WHERE id=1");
  if (!row.ok() || !row->row().ok()) return "";
  const std::string body = *row->blob(0);
  const Result<json::Value> checkpoint = loads(body, body.size());
  if (!checkpoint.ok() || checkpoint->find("owner") == nullptr) return "";
  return *checkpoint->find("owner")->as_string();
}

std::string text_in(const json::Value& value, std::string_view member) {
  const json::Value* found = value.find(member);
  return found != nullptr && found->is_string() ? *found->as_string() : "";
}

TEST(GenerationsNetwork, ClimbsToTheLastGenerationCarriesBatchesSurvivesKills) {
#ifdef VL_SANITIZED
  // Unoptimised, sanitized nodes take over ten minutes for this run (against three to
  // five in release), too long beside the rest of a sanitizer stage; the release stage
  // runs it.
  GTEST_SKIP() << "the generations network runs in release builds only: sanitized nodes are too slow for it";
#endif
  VL_FRESH_NETWORK();
  veloran::testing::TempDir dir;
  network::Layout layout;
  layout.members = members;
  layout.flags = {"--activate", "--activate-staking"};
  layout.api_flags = {"--staking-gateway", "--wallet-codes"};
  Network network(dir, layout);
  veloran::testing::Random random(veloran::testing::test_seed());
  SCOPED_TRACE("VELORAN_SEED=" + std::to_string(random.seed()));
  std::printf("VELORAN_SEED=%llu\n", static_cast<unsigned long long>(random.seed()));
  for (std::size_t i = 0; i < members; ++i) network.start(network[i]);

  // Every upgrade, one after another, each at one height on every node.
  const auto at_last = [&] {
    for (std::size_t i = 0; i < members; ++i) {
      const network::Life& life = network[i].lives.back();
      if (life.commits.empty() || life.commits.back().generation != generations.back()) return false;
    }
    return true;
  };
  ASSERT_TRUE(network.until(at_last, network.bound_for(40))) << "heights reached:" << network.heights();
  std::vector<std::string> climbed;
  for (const auto& [height, commit] : network.agreed()) {
    if (climbed.empty() || climbed.back() != commit.generation) climbed.push_back(commit.generation);
  }
  climbed.insert(climbed.begin(), "ZT-mesh-v2");  // the genesis
  climbed.erase(std::unique(climbed.begin(), climbed.end()), climbed.end());
  EXPECT_EQ(climbed, generations);
  const auto began = Clock::now();
  const auto progress = [&](const char* what) {
    std::printf("%s: %lld s, heights%s\n", what,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()),
                network.heights().c_str());
    std::fflush(stdout);
  };
  progress("climbed");

  Load load(network, funded_goal, random);
  load.connect(dir.file("mesh"));
  network.idle = [&] { load.step(); };

  // Claims through the API, all at once; each is answered once a block holds it.
  {
    std::vector<std::string> claims(claimed_accounts);
    in_parallel(claimed_accounts, [&](std::size_t i) { claims[i] = load.accounts()[i].wallet.claim(network.chain); });
    for (std::size_t i = 0; i < claimed_accounts; ++i) load.claiming(i, claims[i]);
    std::vector<std::future<std::pair<int, std::string>>> replies;
    for (const std::string& claim : claims) {
      replies.push_back(std::async(std::launch::async,
                                   [&, claim] { return network::post(network.api_socket, "/api/claim", claim); }));
    }
    for (std::size_t i = 0; i < claimed_accounts; ++i) {
      while (replies[i].wait_for(0ms) != std::future_status::ready) network.read();
      const auto [code, reply] = replies[i].get();
      ASSERT_EQ(code, 200) << "claim " << i << ": " << reply;
      const std::uint64_t height = number_in(reply, "height");
      EXPECT_GT(height, 0u) << reply;
      load.answered(crypto::b64(claims[i]), code, height);
    }
    progress("claims answered");
    ASSERT_TRUE(network.until([&] { return load.funded() >= claimed_accounts; }, 60s))
        << load.funded() << " funded; blocks read up to " << load.scanned() << ", heights" << network.heights();
  }

  // The accounts are funded by transfers, each round doubling the funded ones.
  while (load.funded() < funded_goal) {
    load.fund(funded_goal);
    ASSERT_TRUE(network.until([&] { return load.settled(); }, 120s))
        << "funded " << load.funded() << ": " << load.describe();
  }

  progress("funded");

  // A JSON transfer through the action route is answered with its receipt at once,
  // before any block holds it: the height there is the next one at that moment, and a
  // block may still carry other operations first. Until a block holds it, the pool
  // refuses the account's next nonce, as it judges each payment on the stored state;
  // afterwards the next nonce goes through.
  {
    const json::Value action = load.api_action(0, 1, 1000);
    const auto [code, receipt] =
        network::post(network.api_socket, "/node/v1/action", canonical(json::Object{{"action", action}}));
    ASSERT_EQ(code, 200) << receipt;
    const std::uint64_t promised = number_in(receipt, "height");
    const std::string early = load.api_transfer(0, 2, 1000, 2);
    const auto [refused, why] = network::post(network.api_socket, "/api/transfer", early);
    load.answered(crypto::b64(early), refused, number_in(why, "height"));
    // Only a block made between the two requests lets the second one through.
    if (refused != 200) {
      EXPECT_EQ(refused, 409) << why;
      EXPECT_EQ(why, R"({"error":"nonce"})");
    }
    ASSERT_TRUE(network.until([&] { return load.settled(); }, 60s)) << load.describe();
    EXPECT_GE(load.holdings().at(canonical(action)), promised);
    std::printf("action answered with height %llu, held at %llu; the next nonce posted at once: %d %s\n",
                static_cast<unsigned long long>(promised),
                static_cast<unsigned long long>(load.holdings().at(canonical(action))), refused, why.c_str());
    if (refused != 200) {
      const std::string transfer = load.api_transfer(0, 2, 1000);
      const auto [paid, reply] = network::post(network.api_socket, "/api/transfer", transfer);
      EXPECT_EQ(paid, 200) << reply;
      load.answered(crypto::b64(transfer), paid, number_in(reply, "height"));
    }
  }

  std::map<std::string, std::size_t> members_by_owner;
  for (std::size_t i = 0; i < members; ++i) members_by_owner[owner_of(network[i])] = i;
  const auto current_leader = [&]() -> std::optional<std::size_t> {
    const std::optional<json::Value> status = status_of(network);
    if (!status) return std::nullopt;
    const auto found = members_by_owner.find(text_in(*status, "leader"));
    if (found == members_by_owner.end()) return std::nullopt;
    return found->second;
  };

  // The load flows while nodes are killed at random moments and restarted; every third
  // kill takes the leader of the current round while batches are being made.
  load.flowing = true;
  std::optional<std::future<std::pair<int, std::string>>> api_reply;
  std::string api_payment;
  std::size_t api_turn = 0;
  for (std::uint64_t kill = 0; kill < network::kills(); ++kill) {
    if (api_reply && api_reply->wait_for(0ms) == std::future_status::ready) {
      const auto [code, reply] = api_reply->get();
      load.answered(api_payment, code, number_in(reply, "height"));
      api_reply.reset();
    }
    if (!api_reply && !load.accounts()[api_turn % api_accounts].busy) {
      const std::string body = load.api_transfer(api_turn % api_accounts, api_accounts + api_turn, 1000);
      ++api_turn;
      api_payment = crypto::b64(body);
      api_reply = std::async(std::launch::async,
                             [&, body] { return network::post(network.api_socket, "/api/transfer", body); });
    }
    network.pass(std::chrono::milliseconds(random.below(3000)));
    std::optional<std::size_t> chosen = kill % 3 == 0 && network[0].child ? current_leader() : std::nullopt;
    Member& victim = network[chosen.value_or(random.below(members))];
    network.kill_and_restart(victim, std::chrono::milliseconds(random.below(3000)), kill);
    if (HasFatalFailure()) return;
  }
  if (api_reply) {
    while (api_reply->wait_for(0ms) != std::future_status::ready) network.read();
    const auto [code, reply] = api_reply->get();
    load.answered(api_payment, code, number_in(reply, "height"));
  }

  progress("kills done");

  // The branch engine: the leader of the current round is held stopped (not member 0,
  // whose API shows the rounds) until the rounds time out and branch blocks are
  // proposed; the load goes on meanwhile. A loaded machine may let the timed-out
  // rounds pass before a branch block is voted on: then another leader is held, up to
  // three times.
  bool timed_out = false;
  std::uint64_t slot = 0, weight = 0, queued = 0;  // the most member 0's branch engine showed
  std::string branch_tip;
  std::size_t samples = 0;
  for (int episode = 0; episode < 3 && !(timed_out && slot > 0 && weight > 0); ++episode) {
    std::optional<std::size_t> leader;
    ASSERT_TRUE(network.until(
        [&] {
          leader = current_leader();
          return leader.has_value() && *leader != 0;
        },
        60s))
        << "no round led by members 1 to 3";
    Member& held = network[*leader];
    held.child->send(SIGSTOP);
    const auto most = [](std::uint64_t& kept, const json::Value& object, std::string_view member) {
      if (const json::Value* value = object.find(member); value && value->as_u64()) {
        kept = std::max(kept, *value->as_u64());
      }
    };
    network.until(
        [&] {
          const std::optional<json::Value> status = status_of(network);
          if (!status) return false;
          ++samples;
          timed_out = timed_out || text_in(*status, "phase") == "timeout";
          if (const json::Value* optimistic = status->find("optimistic")) {
            const std::uint64_t before = slot;
            most(slot, *optimistic, "slot");
            most(weight, *optimistic, "weight");
            most(queued, *optimistic, "queued");
            if (slot > before) branch_tip = text_in(*optimistic, "tip");
          }
          return timed_out && slot > 0 && weight > 0;
        },
        45s);
    held.child->send(SIGCONT);
    std::printf("member %zu held stopped: timeout phase %s; branch head at slot %llu (tip %.16s), weight %llu, "
                "%llu payments on the branch\n",
                held.index, timed_out ? "seen" : "not seen", static_cast<unsigned long long>(slot), branch_tip.c_str(),
                static_cast<unsigned long long>(weight), static_cast<unsigned long long>(queued));
    ASSERT_TRUE(network.until([&] { return held.height() + 2 >= network.highest(held.index); }, 60s))
        << "member " << held.index << " did not catch up after its stop:" << network.heights();
    progress("leader held stopped");
  }
  EXPECT_TRUE(timed_out) << samples << " status samples";
  EXPECT_GT(slot, 0u) << "no branch block proposed while a leader was stopped";
  EXPECT_GT(weight, 0u) << "no vote on a branch block while a leader was stopped";

  // Everything sent ends in a block.
  load.flowing = false;
  ASSERT_TRUE(network.until([&] { return load.settled(); }, 120s)) << load.describe();
  const std::uint64_t goal = network.highest() + 2;
  ASSERT_TRUE(network.until([&] { return network.lowest() >= goal; }, network.bound_for(2))) << network.heights();

  // A console stop ends every node with success.
  for (std::size_t i = 0; i < members; ++i) network[i].child->send(SIGINT);
  for (std::size_t i = 0; i < members; ++i) {
    const Finished finished = network.stop(network[i], SIGINT);
    EXPECT_EQ(finished.status, 0) << "node " << i << ": " << finished.err;
  }

  EXPECT_LE(network.highest(), network.lowest() + 1) << "heights at the stop:" << network.heights();

  // Rows are canonical JSON while the state before them is older than the batch
  // generations, frames from then on; a batch is stored compacted; every payment is in
  // every ledger at its height.
  std::map<std::size_t, std::size_t> holds;  // member → payments found at their heights
  std::set<std::uint64_t> compacted;
  network.check_ledgers(
      [&](const Member& member, std::uint64_t height, const std::string& raw, const json::Value& record) {
        const std::string before = height == 1 ? "ZT-mesh-v2" : network.agreed().at(height - 1).generation;
        if (batch_generation(before)) {
          EXPECT_TRUE(raw.starts_with("ZT8R")) << "node " << member.index << " height " << height;
        } else {
          EXPECT_EQ(raw, canonical(*loads(raw, raw.size()))) << "node " << member.index << " height " << height;
        }
        const json::Value& action = protocol::member_or_null(*record.find("block"), "action");
        if (load.batches().contains(height)) {
          const json::Object& commit = *record.find("commit")->as_object();
          const json::Object& prepare = *record.find("prepare")->as_object();
          EXPECT_LT(commit.size(), members) << "the batch of height " << height << " is stored compacted";
          EXPECT_EQ(commit.size(), prepare.size()) << "height " << height;
          compacted.insert(height);
        }
        for (const json::Value& operation : protocol::operations(action)) {
          const json::Value* payment = operation.find("payment");
          const std::string key = payment && payment->is_string() ? *payment->as_string() : canonical(operation);
          const auto held = load.holdings().find(key);
          if (held != load.holdings().end() && held->second == height) ++holds[member.index];
        }
      });
  for (std::size_t i = 0; i < members; ++i) {
    EXPECT_EQ(holds[i], load.holdings().size()) << "node " << i << " holds every payment at its height";
  }
  for (const auto& [key, height] : load.answers()) {
    const auto held = load.holdings().find(key);
    ASSERT_NE(held, load.holdings().end());
    EXPECT_EQ(held->second, height) << "the API answered another height";
  }
  EXPECT_FALSE(load.batches().empty()) << "no block held " << batch_goal << " transfers; the largest held "
                                       << load.largest_block();
  EXPECT_EQ(compacted.size(), load.batches().size());
  std::printf(
      "heights%s; %zu payments held, largest block %zu transfers, %zu blocks of %zu or more, %zu sent "
      "again; %zu signed slots sampled, %zu votes checked\n",
      network.heights().c_str(), load.committed(), load.largest_block(), load.batches().size(), batch_goal,
      load.resent(), network.samples(), network.cross_checked());
}

}  // namespace
}  // namespace veloran::app
