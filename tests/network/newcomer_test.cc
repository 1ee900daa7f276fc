// A validator that was not in the genesis: four validator processes climb to the last
// generation, and a fifth member, a client of a profile of its own, gets coins for its
// owner from a voucher, joins, waits as a candidate, answers the readiness challenges,
// is promoted by a registry block and votes in the certificates of later blocks; then
// its owner exits and withdraws the stake once its lock has run out.
//
// Registry periods last 384 s of block time and the lock 14 days: every node runs the
// test build of the program whose wall clock the test moves ahead, on all of them
// together and never back. A validator is killed while a registry block is agreed, and
// once more while a readiness challenge is about to close; the laws of every network
// test hold throughout.
//
// VELORAN_SEED repeats the random moments of a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/message.h"
#include "lib/sqlite.h"
#include "main/child.h"
#include "network/network.h"
#include "peers/support.h"
#include "profile/profile.h"
#include "protocol/values.h"
#include "replica/staking.h"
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
using testing::Finished;

const std::string& home = veloran::testing::private_home();

constexpr std::size_t members = 4;
constexpr std::uint64_t period_seconds = 384;
constexpr std::uint64_t exit_lock = 1209600;
constexpr std::uint64_t join_stake = 100000000000;  // what the client asks without --amount
constexpr std::uint64_t trial_answers = 2;
constexpr std::uint64_t most_periods = 9;  // registry periods the newcomer may take to be promoted

const std::string candidate_role = "Залог принят, ожидаю активации";

// The offset that every node's wall clock runs ahead of the system's, in the file the
// test build of the program reads; it only grows.
class Ahead {
 public:
  explicit Ahead(std::string path) : path_(std::move(path)) {
    write();
    ::setenv("VELORAN_CLOCK_AHEAD", path_.c_str(), 1);
  }
  std::uint64_t now() const { return veloran::now() + offset_; }
  // Moves every node's clock on to the Unix second `at`.
  void to(std::uint64_t at) {
    const std::uint64_t wanted = at - veloran::now();
    ASSERT_GE(wanted, offset_) << "time never goes back";
    offset_ = wanted;
    write();
  }

 private:
  void write() {
    // Replaced whole: a reader never sees half a number.
    const std::string temporary = path_ + ".new";
    std::ofstream(temporary) << offset_ << "\n";
    std::filesystem::rename(temporary, path_);
  }

  std::string path_;
  std::uint64_t offset_ = 0;
};

std::optional<json::Value> status_of(const Network& network) {
  const auto [code, body] = network::request(network.api_socket, "/node/v1/status", std::nullopt);
  if (code != 200) return std::nullopt;
  Result<json::Value> value = loads(body, body.size());
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

std::uint64_t number(const json::Value& value, std::string_view member) {
  const json::Value* found = value.find(member);
  return found != nullptr && found->as_u64() ? *found->as_u64() : 0;
}

// The newcomer's entry in the admission queue of a status, if it waits there.
std::optional<json::Value> pending_entry(const json::Value& status, const std::string& id) {
  const json::Value* admission = status.find("admission");
  if (admission == nullptr || admission->find("pending") == nullptr) return std::nullopt;
  for (const json::Value& entry : *admission->find("pending")->as_array()) {
    if (entry.find("id") != nullptr && *entry.find("id") == json::Value(id)) return entry;
  }
  return std::nullopt;
}

bool is_validator(const json::Value& status, const std::string& id) {
  const json::Value* rows = status.find("validators");
  if (rows == nullptr || !rows->is_array()) return false;
  return std::any_of(rows->as_array()->begin(), rows->as_array()->end(),
                     [&](const json::Value& row) { return row.find("id") && *row.find("id") == json::Value(id); });
}

// The stored blocks of one member, read as they come: each one's action and the voters
// of its certificates.
class Blocks {
 public:
  struct Block {
    std::uint64_t height = 0;
    json::Value action;
    std::set<std::string> voters;
  };

  explicit Blocks(const Member& source) : source_(source) {}

  void scan() {
    Result<sqlite::Database> ledger = sqlite::Database::open(source_.dir + "/ledger.sqlite", "");
    if (!ledger.ok()) return;
    // The rows are copied out first: a read held open makes the node's commit wait.
    std::vector<std::string> rows;
    {
      Result<sqlite::Statement> query = ledger->prepare("SELECT raw FROM blocks WHERE h>? ORDER BY h LIMIT 64",
                                                        {static_cast<std::int64_t>(blocks_.size())});
      if (!query.ok()) return;
      for (Result<bool> more = query->step(); more.ok() && *more; more = query->step()) {
        rows.push_back(*query->blob(0));
      }
    }
    for (const std::string& raw : rows) {
      Result<json::Value> record = wire::decode_record(raw, std::uint64_t{1} << 32);
      if (!record.ok()) return;
      Block block{blocks_.size() + 1, protocol::member_or_null(*record->find("block"), "action"), {}};
      for (const char* kind : {"prepare", "commit"}) {
        for (const auto& [voter, signature] : *record->find(kind)->as_object()) block.voters.insert(voter);
      }
      blocks_.push_back(std::move(block));
    }
  }

  // The first block above `after` whose action has the given member (or, for a signed
  // action, data "kind"), from the owner when one is given.
  std::optional<std::uint64_t> first(std::string_view key, std::uint64_t after = 0,
                                     const std::string& owner = "") const {
    for (const Block& block : blocks_) {
      if (block.height <= after) continue;
      const json::Value* data = block.action.find("data");
      const bool kind = data != nullptr && data->find("kind") && *data->find("kind") == json::Value(std::string(key));
      const bool ours = owner.empty() || (data != nullptr && data->find("owner") &&
                                          *data->find("owner") == json::Value(owner));
      if ((kind && ours) || (owner.empty() && block.action.find(key) != nullptr)) return block.height;
    }
    return std::nullopt;
  }

  std::size_t voted_by(const std::string& voter, std::uint64_t after) const {
    return static_cast<std::size_t>(std::count_if(blocks_.begin(), blocks_.end(), [&](const Block& block) {
      return block.height > after && block.voters.contains(voter);
    }));
  }

  std::uint64_t height() const { return blocks_.size(); }
  const json::Value& action(std::uint64_t height) const { return blocks_.at(height - 1).action; }

 private:
  const Member& source_;
  std::vector<Block> blocks_;
};

TEST(GenerationsNetwork, NewValidatorJoinsIsPromotedVotesExitsAndWithdraws) {
#ifdef VL_SANITIZED
  GTEST_SKIP() << "the generations network runs in release builds only: sanitized nodes are too slow for it";
#endif
  VL_FRESH_NETWORK();
  veloran::testing::TempDir dir;
  Ahead ahead(dir.file("clock-ahead"));
  network::Layout layout;
  layout.members = members;
  layout.newcomers = 1;
  layout.flags = {"--activate", "--activate-staking"};
  layout.api_flags = {"--staking-gateway", "--wallet-codes"};
  Network network(dir, layout);
  veloran::testing::Random random(veloran::testing::test_seed());
  SCOPED_TRACE("VELORAN_SEED=" + std::to_string(random.seed()));
  std::printf("VELORAN_SEED=%llu\n", static_cast<unsigned long long>(random.seed()));
  for (std::size_t i = 0; i < members; ++i) network.start(network[i]);
  Blocks blocks(network[0]);
  network.idle = [&] { blocks.scan(); };
  const auto began = Clock::now();
  const auto progress = [&](const std::string& what) {
    std::printf("%s: %lld s, heights%s\n", what.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()),
                network.heights().c_str());
    std::fflush(stdout);
  };
  std::optional<json::Value> status;
  const auto refresh = [&] {
    status = status_of(network);
    return status.has_value();
  };

  ASSERT_TRUE(network.until(
      [&] { return refresh() && *status->find("protocol") == json::Value("ZT-mesh-v10"); }, network.bound_for(40)))
      << "heights reached:" << network.heights();
  progress("climbed");
  const std::uint64_t genesis_time = number(*status->find("admission"), "start");

  // Its first start makes the newcomer's profile; it follows the chain as an observer.
  Member& newcomer = network[members];
  network.start(newcomer);
  ASSERT_TRUE(network.until(
      [&] { return newcomer.lives.back().role == "Наблюдатель" && newcomer.height() + 2 >= network.highest(); }, 120s))
      << "the newcomer did not catch up:" << network.heights();
  EXPECT_EQ(network.stop(newcomer, SIGINT).status, 0);
  crypto::SharedKey owner;
  std::string id;
  {
    Result<profile::Profile> opened = profile::Profile::open(newcomer.dir, network.chain);
    ASSERT_TRUE(opened.ok()) << opened.error().render();
    owner = opened->owner;
    id = opened->identity->address();
  }
  ASSERT_TRUE(refresh());
  EXPECT_FALSE(is_validator(*status, id));
  const std::string owner_key = crypto::b64(owner->public_key());

  // Coins for the owner: a voucher of the distributor, redeemed through its gateway.
  {
    const Finished issued =
        testing::run({"--issue-codes", "1", "--node", network[0].dir, "--pin", network.chain});
    ASSERT_EQ(issued.status, 0) << issued.err;
    ASSERT_TRUE(issued.out.starts_with("ZT-") && issued.out.size() == 3 + 48 + 1) << issued.out;
    const std::string code = issued.out.substr(3, 48);
    const json::Value data = json::Object{{"chain", network.chain},
                                          {"owner", owner_key},
                                          {"nonce", 1},
                                          {"kind", "redeem"},
                                          {"serial", *replica::staking::serial(network.chain, code)}};
    json::Object action;
    action.set("data", data);
    action.set("signature", *owner->sign64(message("owner", data)));
    const auto [answered, reply] = network::post(
        network.api_socket, "/node/v1/action",
        canonical(json::Object{{"staking", "redeem"}, {"code", code}, {"action", json::Value(std::move(action))}}));
    ASSERT_EQ(answered, 200) << reply;
    EXPECT_EQ(reply, R"({"queued":true})");
    ASSERT_TRUE(network.until([&] { return blocks.first("redeem", 0, owner_key).has_value(); }, 60s))
        << "no block redeemed the voucher";
  }

  // The join: the client sends it, sees it applied and ends; the newcomer waits as a
  // candidate from the period of its deposit on.
  network.start(newcomer, {"--rejoin"});
  {
    const Finished joined = network.await(newcomer, 120s);
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(newcomer.lives.back().notes,
              (std::vector<std::string>{"Заявка отправлена узлам.", "Операция владельца подтверждена."}));
  }
  ASSERT_TRUE(blocks.first("join", 0, owner_key).has_value() ||
              network.until([&] { return blocks.first("join", 0, owner_key).has_value(); }, 30s));
  ASSERT_TRUE(network.until([&] { return refresh() && pending_entry(*status, id); }, 30s));
  const std::uint64_t deposit = number(*pending_entry(*status, id), "deposit");
  EXPECT_EQ(number(*pending_entry(*status, id), "eligible"), 0u);
  EXPECT_EQ(number(*pending_entry(*status, id), "stake"), join_stake) << "the voucher's coins, the smallest join";
  network.start(newcomer);
  ASSERT_TRUE(network.until([&] { return newcomer.lives.back().role == candidate_role; }, 60s));
  progress("joined as a candidate of period " + std::to_string(deposit));

  // Period after period: each registry block of the period, and the newcomer's place
  // in the queue after it. A validator is killed as the registry block of the first
  // period is agreed, and again as the challenge of the third is about to close.
  const auto period_now = [&] { return (ahead.now() - genesis_time) / period_seconds; };
  std::vector<std::string> journey;
  std::uint64_t promoted_at = 0;  // the height of the registry block that promoted it
  std::size_t kills_in_registry = 0;  // kills before the registry block, or as the victim committed it
  for (std::uint64_t step = 1; step <= most_periods && promoted_at == 0; ++step) {
    // A period is left only after its registry block: a skipped period would reset
    // the answers.
    if (period_now() > deposit) {
      ASSERT_TRUE(network.until(
          [&] { return refresh() && number(*status->find("admission"), "registry") >= period_now(); }, 120s))
          << "no registry block in period " << period_now();
    }
    const std::uint64_t period = period_now() + 1;
    const std::uint64_t registries = blocks.height();
    ahead.to(genesis_time + period * period_seconds + 2);
    if (step == 1 || step == 3) {
      // The first period's registry block is proposed as soon as the clocks pass into
      // it; a challenge closes 12 s of block time after it opened.
      network.pass(std::chrono::milliseconds(step == 1 ? random.below(200) : 12000 + random.below(2000)));
      Member& victim = network[1 + random.below(members - 1)];
      const std::uint64_t at = victim.printed;
      network.kill_and_restart(victim, std::chrono::milliseconds(random.below(3000)), step);
      if (HasFatalFailure()) return;
      std::optional<std::uint64_t> registry = blocks.first("registry", registries);
      if (!registry) {
        ASSERT_TRUE(network.until([&] { return blocks.first("registry", registries).has_value(); }, 120s))
            << "no registry block in period " << period << ":" << network.heights();
        registry = blocks.first("registry", registries);
      }
      if (*registry >= at) ++kills_in_registry;
      std::printf("member %zu killed at height %llu in period %llu, its registry block at height %llu%s\n",
                  victim.index, static_cast<unsigned long long>(at), static_cast<unsigned long long>(period),
                  static_cast<unsigned long long>(*registry), *registry >= at ? "" : " (before the kill)");
    }
    ASSERT_TRUE(network.until(
        [&] { return refresh() && number(*status->find("admission"), "registry") >= period; }, 120s))
        << "no registry block in period " << period << ":" << network.heights();
    const std::optional<std::uint64_t> registry = blocks.first("registry", registries);
    ASSERT_TRUE(registry.has_value() ||
                network.until([&] { return blocks.first("registry", registries).has_value(); }, 30s));
    EXPECT_EQ(number(blocks.action(*blocks.first("registry", registries)), "registry"), period);
    if (is_validator(*status, id)) {
      promoted_at = *blocks.first("registry", registries);
      journey.push_back("promoted");
    } else {
      const std::optional<json::Value> entry = pending_entry(*status, id);
      ASSERT_TRUE(entry.has_value()) << "the candidate left the queue in period " << period;
      if (step == 1) {
        EXPECT_EQ(number(*entry, "eligible"), period + 1) << "made eligible by the first registry";
      }
      journey.push_back("eligible " + std::to_string(number(*entry, "eligible")) + " answers " +
                        std::to_string(number(*entry, "answers")));
      EXPECT_LE(number(*entry, "answers"), trial_answers);
    }
    progress("period " + std::to_string(period) + ": " + journey.back());
  }
  ASSERT_NE(promoted_at, 0u) << "not promoted within " << most_periods << " registry periods";
  EXPECT_GE(kills_in_registry, 1u) << "no kill came before its registry block was committed";
  // Eligible in the period after its first registry block, two answers and a promotion
  // at the fourth at the earliest.
  EXPECT_GE(journey.size(), 4u);

  // From the promotion on it votes: its votes are in the certificates of later blocks.
  ASSERT_TRUE(network.until(
      [&] { return newcomer.lives.back().role == "В составе" && blocks.voted_by(id, promoted_at) >= 3; }, 120s))
      << "no certificate after height " << promoted_at << " holds the newcomer's vote";
  progress("votes in " + std::to_string(blocks.voted_by(id, promoted_at)) + " certificates after height " +
           std::to_string(promoted_at));

  // The exit: the owner confirms it; the stake is locked for 14 days of block time.
  EXPECT_EQ(network.stop(newcomer, SIGINT).status, 0);
  network.start(newcomer, {"--exit"});
  {
    const Finished exited = network.finish(newcomer, "EXIT\n");
    ASSERT_EQ(exited.status, 0) << exited.err;
    EXPECT_EQ(newcomer.lives.back().notes,
              (std::vector<std::string>{"Залог будет заблокирован на 14 суток. Для выхода введите EXIT.",
                                        "Заявка отправлена узлам.", "Операция владельца подтверждена."}));
  }
  ASSERT_TRUE(network.until(
      [&] {
        return blocks.first("exit", promoted_at, owner_key).has_value() && refresh() && !is_validator(*status, id);
      },
      60s));
  const std::uint64_t unlocked = ahead.now() + exit_lock;
  network.start(newcomer, {"--withdraw"});
  {
    const Finished early = network.await(newcomer, 120s);
    EXPECT_EQ(early.status, 1);
    EXPECT_EQ(early.err, "Error: locked\n");
  }
  progress("exited; withdraw refused before the lock runs out");

  // Past the lock the withdraw goes through.
  ahead.to(unlocked + 2);
  const std::uint64_t before = blocks.height();
  ASSERT_TRUE(network.until([&] { return refresh() && number(*status, "timestamp") >= unlocked + 2; }, 60s))
      << network.heights();
  network.start(newcomer, {"--withdraw"});
  {
    const Finished withdrawn = network.await(newcomer, 120s);
    ASSERT_EQ(withdrawn.status, 0) << withdrawn.err;
    EXPECT_EQ(newcomer.lives.back().notes,
              (std::vector<std::string>{"Заявка отправлена узлам.", "Операция владельца подтверждена."}));
  }
  ASSERT_TRUE(network.until([&] { return blocks.first("withdraw", before, owner_key).has_value(); }, 30s));
  progress("withdrawn");

  // A console stop ends every node with success; the ledgers agree, the newcomer's too.
  const std::uint64_t goal = network.highest() + 2;
  ASSERT_TRUE(network.until(
      [&] {
        std::uint64_t low = UINT64_MAX;
        for (std::size_t i = 0; i < members; ++i) low = std::min(low, network[i].height());
        return low >= goal;
      },
      network.bound_for(2)));
  for (std::size_t i = 0; i < members; ++i) network[i].child->send(SIGINT);
  for (std::size_t i = 0; i < members; ++i) {
    const Finished finished = network.stop(network[i], SIGINT);
    EXPECT_EQ(finished.status, 0) << "node " << i << ": " << finished.err;
  }
  network.check_ledgers();
  std::string path;
  for (const std::string& step : journey) path += " " + step + ";";
  std::printf("heights%s; the newcomer's journey:%s %zu signed slots sampled, %zu votes checked\n",
              network.heights().c_str(), path.c_str(), network.samples(), network.cross_checked());
}

}  // namespace
}  // namespace veloran::app
