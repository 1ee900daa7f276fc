// Four validator processes of a fresh test network, in a network namespace of the
// test's own, judged from what they print: one value per height, steady progress, a
// node killed at a random moment resumes and catches up, a console stop ends with
// success and a restart goes on. Their journals, read while a node is down, show that
// no node signed two messages for one slot. Members 0 to 2 run in node mode (member 0
// serves the private API: --health asks it, a wallet claims test coins through it and
// sends a transfer, which every ledger must then hold); member 3 runs in client mode,
// its profile where the console client looks for it and the bootstrap folder as its
// installation, and ends on its data directory's stop file.
//
// VELORAN_NETWORK_KILLS sets how many kills and restarts run (10 by default; the soak
// run of scripts/testnet takes 200); VELORAN_SEED repeats the random moments of a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/sqlite.h"
#include "main/child.h"
#include "platform/files.h"
#include "peers/support.h"
#include "support/private_home.h"
#include "support/random.h"
#include "support/temp_dir.h"
#include "wire/record.h"

namespace veloran::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Child;
using testing::Finished;

const std::string& home = veloran::testing::private_home();

constexpr std::size_t members = 4;
constexpr std::uint64_t interval = 1;  // seconds; the shortest the rules allow
constexpr std::uint64_t timeout = 2;   // seconds: a round of a dead leader gives way this fast
constexpr std::uint64_t first_goal = 20;
constexpr std::size_t client_member = 3;

// A height needs at most the interval and one round lost to a dead leader; start-up
// (building the node, the first sessions) gets a fixed allowance.
std::chrono::seconds bound_for(std::uint64_t heights) {
  return std::chrono::seconds(30 + heights * (interval + 2 * timeout));
}

const std::regex banner_line("Veloran Ostrel · Tarnwell v10 · ZT-mesh-v([1-9]|10) · блок ([0-9]+) · [0-9a-f]{16}");
const std::regex console_line(
    "(В составе|Залог принят, ожидаю активации|Наблюдатель) · блок [0-9]+ · связей [0-9]+ · на общей вершине "
    "[0-9]+ · голос COMMIT .+");
constexpr std::string_view owner_lines[] = {
    "Для внесения залога или привязки откройте вкладку «Валидатор» в кошельке.",
    "При длительной неактивности залог может уменьшиться. Для временной остановки нажмите Ctrl+C.",
};
const std::regex commit_line(
    "^(ZT-mesh-v([1-9]|10)) block=([1-9][0-9]*) round=([0-9]+) epoch=([0-9]+) tip=([0-9a-f]{16})$");

struct Commit {
  std::uint64_t height = 0;
  std::string generation, epoch, tip;  // what every node must print alike
  std::uint64_t round = 0;             // may differ between nodes
};

// One run of one node process, read line by line as its output arrives.
struct Life {
  std::optional<std::uint64_t> banner;  // the height it started from
  std::size_t owner_lines = 0;          // client mode: the lines after the banner
  std::vector<Commit> commits;
  std::size_t consoles = 0;  // client mode: status lines
  std::size_t read = 0;      // bytes of output taken so far
};

// One HTTP request over the local socket: the status code and the body of the reply,
// or status 0 when there was none.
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

std::string big_endian(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
  return bytes;
}

// A wallet of its own: its claim of test coins and a binary transfer from it, as the
// bytes a wallet posts.
struct Wallet {
  crypto::SharedKey key = crypto::Key::generate().value();
  crypto::SharedKey payee = crypto::Key::generate().value();

  std::string claim(const std::string& chain) const {
    const std::string signed_bytes = "ZT/pilot/claim/v1" + std::string(1, '\0') + *from_hex(chain) + key->public_key();
    return key->public_key() + *key->sign(signed_bytes);
  }
  std::string transfer(const std::string& chain, std::uint64_t amount, std::uint64_t nonce) const {
    const std::string record = *from_hex(chain) + *from_hex(payee->address()) +
                               big_endian(amount) + big_endian(nonce) + key->public_key();
    return record + *key->sign("ZT/tx/v3" + std::string(1, '\0') + record);
  }
};

class Network;

// One member: its profile, its ports, and every process run on it.
struct Member {
  std::size_t index = 0;
  std::string dir;   // the profile
  std::string data;  // client mode: the data directory
  bool client = false;
  std::vector<std::string> arguments;
  std::unique_ptr<Child> child;
  std::vector<Life> lives;
  std::uint64_t printed = 0;  // the last height any of its lives printed or resumed from

  std::uint64_t height() const {
    if (lives.empty()) return 0;
    const Life& life = lives.back();
    if (!life.commits.empty()) return life.commits.back().height;
    return life.banner.value_or(0);
  }
};

class Network {
 public:
  explicit Network(veloran::testing::TempDir& dir) {
    const Finished made = testing::run({"--bootstrap", dir.file("net"), "--count", std::to_string(members)});
    EXPECT_EQ(made.status, 0) << made.err;
    chain = made.out.substr(0, made.out.size() - 1);
    api_socket = dir.file("api/0.sock");
    for (std::size_t i = 0; i < members; ++i) {
      Member& member = members_[i];
      member.index = i;
      member.dir = dir.file("net/" + std::to_string(i));
      member.arguments = {"--listen", endpoint(i), "--interval", std::to_string(interval),
                          "--timeout", std::to_string(timeout)};
      for (std::size_t j = 0; j < members; ++j) {
        if (j != i) member.arguments.insert(member.arguments.end(), {"--seed", endpoint(j)});
      }
      if (i == client_member) {
        // Where the console client looks for the profile of this network.
        member.client = true;
        member.data = dir.file("data");
        const std::string folder = member.data + "/Fernhold/" + chain.substr(0, 24);
        EXPECT_TRUE(platform::create_directory(folder, true).ok());
        const std::string moved = folder + "/1";
        std::filesystem::rename(member.dir, moved);
        member.dir = moved;
        member.arguments.insert(member.arguments.end(), {"--config", dir.file("net"), "--data", member.data});
      } else {
        member.arguments.insert(member.arguments.end(), {"--node", member.dir, "--pin", chain});
      }
      if (i == 0) member.arguments.insert(member.arguments.end(), {"--api-socket", api_socket});
    }
  }

  std::string chain;
  std::string api_socket;  // member 0's

  Member& operator[](std::size_t i) { return members_[i]; }

  void start(Member& member) {
    member.child = std::make_unique<Child>(member.arguments);
    member.lives.emplace_back();
  }

  // Takes in what every running node printed so far and checks it line by line.
  void read(std::chrono::milliseconds wait = 20ms) {
    for (Member& member : members_) {
      if (member.child) take(member, member.child->output(wait));
    }
  }

  // Ends the member's process with the signal (none: waits for it to end) and takes in
  // the rest of its output; its journal is read while it is down.
  Finished stop(Member& member, std::optional<int> signal_number) {
    if (signal_number) member.child->send(*signal_number);
    Finished finished = member.child->wait();
    member.child.reset();
    take(member, finished.out);
    read_journal(member);
    return finished;
  }

  // Reads until `done` holds or `limit` passes; false on time-out.
  bool until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      read();
      for (Member& member : members_) {
        if (member.child && !alive(member)) return false;
      }
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
    }
  }

  std::uint64_t lowest() const {
    std::uint64_t low = UINT64_MAX;
    for (const Member& member : members_) low = std::min(low, member.height());
    return low;
  }
  std::uint64_t highest(std::size_t except = members) const {
    std::uint64_t high = 0;
    for (const Member& member : members_) {
      if (member.index != except) high = std::max(high, member.height());
    }
    return high;
  }
  std::string heights() const {
    std::string text;
    for (const Member& member : members_) text += " " + std::to_string(member.height());
    return text;
  }

  // Every node's stored records agree with each other, and with the tips printed for
  // them; every vote a journal holds for a committed round names the committed block.
  void check_ledgers(const std::vector<std::string>& payments) {
    std::map<std::uint64_t, std::string> blocks;
    for (const Member& member : members_) {
      std::set<std::string> carried;
      Result<sqlite::Database> ledger = sqlite::Database::open(member.dir + "/ledger.sqlite", "");
      ASSERT_TRUE(ledger.ok()) << ledger.error().render();
      Result<sqlite::Statement> rows = ledger->prepare("SELECT h,raw FROM blocks ORDER BY h");
      ASSERT_TRUE(rows.ok());
      std::uint64_t expected = 1;
      while (*rows->step()) {
        const auto height = static_cast<std::uint64_t>(*rows->integer(0));
        EXPECT_EQ(height, expected++) << "node " << member.index;
        Result<json::Value> record = wire::decode_record(*rows->blob(1), std::uint64_t{1} << 32);
        ASSERT_TRUE(record.ok()) << record.error().render();
        const std::string block = canonical(*record->find("block"));
        for (const std::string& payment : payments) {
          if (block.find(payment) != std::string::npos) carried.insert(payment);
        }
        const auto [kept, fresh] = blocks.emplace(height, block);
        EXPECT_TRUE(fresh || kept->second == block) << "fork at height " << height << " on node " << member.index;
        const std::uint64_t round = *record->find("round")->as_u64();
        for (const char* kind : {"prepare", "commit"}) {
          for (const auto& [voter, signature] : *record->find(kind)->as_object()) {
            check_vote(voter, height, round, kind);
          }
        }
      }
      EXPECT_EQ(expected - 1, member.printed) << "node " << member.index << " stored what it printed";
      EXPECT_EQ(carried.size(), payments.size()) << "node " << member.index << " holds the wallet's claim and transfer";
    }
  }

  // A vote of a committed round that a journal held must name the committed block,
  // whose tip the nodes printed.
  void check_vote(const std::string& voter, std::uint64_t height, std::uint64_t round, const std::string& kind) {
    const auto found = signatures_.find({voter, height - 1, round, kind});
    if (found == signatures_.end()) return;
    const json::Value message = *veloran::loads(found->second, found->second.size());
    const json::Value* value = message.find("value");
    if (value == nullptr || !value->is_string()) return;
    ++cross_checked_;
    EXPECT_EQ(value->as_string()->substr(0, 16), agreed_.at(height).tip)
        << voter.substr(0, 16) << " signed another block for height " << height << " round " << round;
  }

  std::size_t samples() const { return signatures_.size(); }
  std::size_t cross_checked() const { return cross_checked_; }

 private:
  static std::string endpoint(std::size_t i) {
    return std::string(peers::testing::test_host) + ":" + std::to_string(31100 + i);
  }

  // A node that ends by itself has failed: its error is on its error stream.
  bool alive(Member& member) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(member.child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0) {
      return true;
    }
    const Finished finished = member.child->wait();
    member.child.reset();
    take(member, finished.out);
    ADD_FAILURE() << "node " << member.index << " ended by itself with status " << finished.status << ": "
                  << finished.err;
    return false;
  }

  void take(Member& member, const std::string& out) {
    Life& life = member.lives.back();
    for (std::size_t end; (end = out.find('\n', life.read)) != std::string::npos; life.read = end + 1) {
      const std::string line = out.substr(life.read, end - life.read);
      take_line(member, life, line);
    }
  }

  void take_line(Member& member, Life& life, const std::string& line) {
    std::smatch match;
    if (life.banner && member.client && life.owner_lines < std::size(owner_lines)) {
      EXPECT_EQ(line, owner_lines[life.owner_lines]) << "client line " << life.owner_lines << " after its banner";
      ++life.owner_lines;
      return;
    }
    if (life.banner && member.client && std::regex_match(line, console_line)) {
      ++life.consoles;
      return;
    }
    if (!life.banner) {
      ASSERT_TRUE(std::regex_match(line, match, banner_line)) << "node " << member.index << " began with " << line;
      const std::uint64_t height = std::stoull(match[2]);
      // A killed node may have made its last block durable without printing it.
      EXPECT_GE(height, member.printed) << "node " << member.index << " went back";
      EXPECT_LE(height, member.printed + 1) << "node " << member.index << " skipped heights";
      life.banner = height;
      member.printed = height;
      return;
    }
    ASSERT_TRUE(std::regex_match(line, match, commit_line)) << "node " << member.index << " printed " << line;
    Commit commit{std::stoull(match[3]), match[1], match[5], match[6], std::stoull(match[4])};
    EXPECT_EQ(commit.height, member.printed + 1) << "node " << member.index << " after " << member.printed;
    member.printed = commit.height;
    const auto [kept, fresh] = agreed_.emplace(commit.height, commit);
    EXPECT_TRUE(fresh || std::tie(kept->second.generation, kept->second.epoch, kept->second.tip) ==
                             std::tie(commit.generation, commit.epoch, commit.tip))
        << "node " << member.index << " disagrees at height " << commit.height << ": " << line;
    life.commits.push_back(std::move(commit));
  }

  // Each signed message of the node's checkpoint, by its slot; a slot seen before must
  // hold the same message.
  void read_journal(const Member& member) {
    Result<sqlite::Database> journal = sqlite::Database::open(member.dir + "/rounds.sqlite", "");
    ASSERT_TRUE(journal.ok()) << journal.error().render();
    Result<sqlite::Statement> row = journal->prepare("SELECT body FROM checkpoint WHERE id=1");
    ASSERT_TRUE(row.ok() && row->row().ok());
    const std::string body = *row->blob(0);
    const Result<json::Value> checkpoint = veloran::loads(body, body.size());
    ASSERT_TRUE(checkpoint.ok());
    const std::string owner = *checkpoint->find("owner")->as_string();
    const std::uint64_t height = *checkpoint->find("height")->as_u64();
    std::vector<std::pair<std::string, const json::Value*>> slots;
    for (const auto& [kind, message] : *checkpoint->find("signed")->as_object()) slots.emplace_back(kind, &message);
    if (const json::Value* recovery = checkpoint->find("recovery"); recovery && recovery->is_object()) {
      slots.emplace_back("recovery", recovery);
    }
    for (const auto& [kind, message] : slots) {
      const json::Value* round = message->find("round");
      if (round == nullptr || !round->as_u64() || message->find("signature") == nullptr) continue;
      json::Value unsigned_message = *message;
      unsigned_message.as_object()->erase("signature");
      const std::string text = canonical(unsigned_message);
      const auto [kept, fresh] = signatures_.emplace(Slot{owner, height, *round->as_u64(), kind}, text);
      EXPECT_TRUE(fresh || kept->second == text)
          << "node " << member.index << " signed two messages for " << kind << " at height " << height + 1
          << " round " << *round->as_u64();
    }
  }

  using Slot = std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>;  // signer, height, round, kind

  std::array<Member, members> members_;
  std::map<std::uint64_t, Commit> agreed_;
  std::map<Slot, std::string> signatures_;
  std::size_t cross_checked_ = 0;
};

std::uint64_t kills() {
  const char* text = std::getenv("VELORAN_NETWORK_KILLS");
  return text == nullptr ? 10 : std::strtoull(text, nullptr, 10);
}

TEST(TestNetwork, FourNodesAgreeProgressSurviveKillsAndStop) {
  VL_FRESH_NETWORK();
  veloran::testing::TempDir dir;
  Network network(dir);
  veloran::testing::Random random(veloran::testing::test_seed());
  SCOPED_TRACE("VELORAN_SEED=" + std::to_string(random.seed()));
  for (std::size_t i = 0; i < members; ++i) network.start(network[i]);

  ASSERT_TRUE(network.until([&] { return network.lowest() >= first_goal; }, bound_for(first_goal)))
      << "heights reached:" << network.heights();
  const auto answers_health = [&] {
    const Finished health = testing::run({"--health", network.api_socket});
    EXPECT_EQ(health.status, 0) << health.err;
    EXPECT_EQ(health.out + health.err, "");
  };
  answers_health();

  // A wallet claims test coins through member 0's API (answered once committed), then
  // pays from them.
  const Wallet wallet;
  const std::string claim = wallet.claim(network.chain);
  const auto [claimed, claim_reply] = post(network.api_socket, "/api/claim", claim);
  EXPECT_EQ(claimed, 200) << claim_reply;
  EXPECT_NE(claim_reply.find("\"height\":"), std::string::npos) << claim_reply;
  const std::string transfer = wallet.transfer(network.chain, 1000, 1);
  const auto [paid, transfer_reply] = post(network.api_socket, "/api/transfer", transfer);
  EXPECT_EQ(paid, 200) << transfer_reply;
  const std::vector<std::string> payments = {crypto::b64(claim), crypto::b64(transfer)};

  Member& client = network[client_member];
  const std::string wallet_status = client.dir + "/wallet-status.json";
  EXPECT_GT(client.lives.back().consoles, 0u) << "the client printed its status line";
  const Result<platform::FileStatus> written = platform::file_status(wallet_status);
  ASSERT_TRUE(written.ok()) << written.error().render();
  EXPECT_EQ(written->mode, 0600u);

  for (std::uint64_t kill = 0; kill < kills(); ++kill) {
    Member& victim = network[random.below(members)];
    const auto moment = std::chrono::milliseconds(random.below(2000));
    const auto until_moment = Clock::now() + moment;
    while (Clock::now() < until_moment) network.read();
    const Finished killed = network.stop(victim, SIGKILL);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    const std::uint64_t last = victim.printed;
    // Down for a while, so that the others move on and it has heights to catch up.
    const auto down_until = Clock::now() + std::chrono::milliseconds(random.below(3000));
    while (Clock::now() < down_until) network.read();
    network.start(victim);
    ASSERT_TRUE(network.until([&] { return victim.lives.back().banner.has_value(); }, 60s))
        << "node " << victim.index << " printed no banner after kill " << kill;
    EXPECT_GE(*victim.lives.back().banner, last);
    ASSERT_TRUE(network.until([&] { return victim.height() + 2 >= network.highest(victim.index); }, 60s))
        << "node " << victim.index << " did not catch up after kill " << kill << ":" << network.heights();
  }

  answers_health();  // also after member 0's restarts over its stale socket

  // A console stop ends every node with success; a restart goes on from there. The
  // second time the client stops on its stop file.
  for (int round = 0; round < 2; ++round) {
    const bool by_file = round == 1;
    if (by_file) ASSERT_TRUE(platform::create_new(client.data + "/STOP", "STOP").ok());
    for (std::size_t i = 0; i < members; ++i) {
      if (!(by_file && i == client_member)) network[i].child->send(SIGINT);  // all at once
    }
    std::array<std::uint64_t, members> stored{};
    for (std::size_t i = 0; i < members; ++i) {
      const Finished finished = network.stop(network[i], by_file && i == client_member ? std::nullopt
                                                                                       : std::optional<int>(SIGINT));
      EXPECT_EQ(finished.status, 0) << "node " << i << ": " << finished.err;
      EXPECT_EQ(finished.err, "") << "node " << i;
      stored[i] = network[i].printed;
    }
    EXPECT_FALSE(*platform::exists(wallet_status)) << "deleted at the stop";
    if (by_file) break;
    for (std::size_t i = 0; i < members; ++i) network.start(network[i]);
    ASSERT_TRUE(network.until(
        [&] {
          for (std::size_t i = 0; i < members; ++i) {
            if (!network[i].lives.back().banner) return false;
          }
          return true;
        },
        60s));
    for (std::size_t i = 0; i < members; ++i) {
      EXPECT_EQ(network[i].lives.back().banner, stored[i]) << "node " << i << " resumes from its stored height";
    }
    const std::uint64_t goal = network.highest() + 3;
    ASSERT_TRUE(network.until([&] { return network.lowest() >= goal; }, bound_for(3)))
        << "after the restart:" << network.heights();
  }

  network.check_ledgers(payments);
  std::printf("heights%s, %zu signed slots sampled, %zu votes checked against the blocks; claim %s, transfer %s\n",
              network.heights().c_str(), network.samples(), network.cross_checked(), claim_reply.c_str(),
              transfer_reply.c_str());
}

}  // namespace
}  // namespace veloran::app
