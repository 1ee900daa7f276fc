// Four validator processes while strangers try to hold their inbound budget: every node
// carries two sessions that announce a frame of 32 MiB (and 32 MiB - 1000) and send no
// more of it, opened again as soon as they close, and one session that trickles a frame
// one byte every few seconds, all from fresh keys that no validator holds and that
// pass the real handshake. Commits must go on at the pace of the same run's calm
// phase, and once the strangers leave every byte budget of every node is back to zero
// (read from the test build's budget lines on each node's error stream).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/key.h"
#include "main/child.h"
#include "network/cluster.h"
#include "peers/support.h"
#include "peers/transport/handshake.h"
#include "peers/transport/session.h"
#include "platform/net.h"
#include "platform/socket.h"
#include "support/private_home.h"
#include "support/temp_dir.h"

namespace veloran::app {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::Child;

const std::string& home = veloran::testing::private_home();

constexpr std::size_t members = 4;
constexpr auto calm_phase = 30s;
constexpr auto attack_phase = 60s;
constexpr std::uint64_t initial_limit = 33554432;
constexpr std::array<std::uint64_t, 2> hoarded = {initial_limit, initial_limit - 1000};
// What the two hoards leave of twice the limit.
constexpr std::uint64_t trickled = 2 * initial_limit - hoarded[0] - hoarded[1];
constexpr auto trickle_every = 3s;

std::string be32(std::uint64_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

struct Budgets {
  std::uint64_t inbound = 0, outsiders = 0, outbound = 0;
};

// One node process: when its commit lines were read, and its budget lines.
struct Node {
  std::unique_ptr<Child> child;
  std::size_t out_read = 0, err_read = 0;
  std::vector<Steady::time_point> commits;
  std::vector<std::pair<Steady::time_point, Budgets>> budgets;

  void take(std::chrono::milliseconds wait) {
    const std::string& out = child->output(wait);
    const Steady::time_point now = Steady::now();
    for (std::size_t end; (end = out.find('\n', out_read)) != std::string::npos; out_read = end + 1) {
      if (std::regex_match(out.substr(out_read, end - out_read), testing::commit_line)) commits.push_back(now);
    }
    const std::string& err = child->errors();
    for (std::size_t end; (end = err.find('\n', err_read)) != std::string::npos; err_read = end + 1) {
      Budgets b;
      if (std::sscanf(err.substr(err_read, end - err_read).c_str(),
                      "budgets inbound=%" SCNu64 " outsiders=%" SCNu64 " outbound=%" SCNu64, &b.inbound,
                      &b.outsiders, &b.outbound) == 3) {
        budgets.emplace_back(now, b);
      }
    }
  }

  // The longest time in [from, to] without a commit line, the window's ends counting
  // as commits.
  Steady::duration longest_gap(Steady::time_point from, Steady::time_point to) const {
    Steady::duration longest{};
    Steady::time_point last = from;
    for (const Steady::time_point at : commits) {
      if (at < from || at > to) continue;
      longest = std::max(longest, at - last);
      last = at;
    }
    return std::max(longest, to - last);
  }
};

// One stranger's session to one node, opened again whenever it ends, until dropped.
// A hoarder announces its frame and sends nothing more; a trickler announces a frame
// of what the two hoards leave of twice the limit and adds one byte every few seconds.
// Both read and discard what the node sends them.
class Stranger {
 public:
  Stranger(std::string chain, std::uint16_t port, crypto::SharedKey key, std::optional<std::uint64_t> hoard)
      : chain_(std::move(chain)), port_(port), key_(std::move(key)), hoard_(hoard), thread_([this] { run(); }) {}
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  ~Stranger() {
    stop_ = true;
    thread_.join();
  }
  std::size_t sessions() const { return sessions_.load(); }

 private:
  void run() {
    const platform::Ipv4 host = *platform::parse_ipv4(peers::testing::test_host);
    while (!stop_) {
      Result<platform::Socket> made = platform::Socket::tcp();
      if (!made.ok()) return;
      platform::Socket socket = std::move(made).value();
      if (!socket.connect({host, port_}, 5000ms, nullptr).ok() || !socket.set_timeouts(10s, 10s).ok()) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      peers::transport::SocketStream stream(socket);
      if (!peers::transport::authenticate(stream, chain_, *key_, true, std::nullopt, false, Clock::system(), 10s)
               .ok()) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      ++sessions_;
      hold(socket);
    }
  }

  // Until the node closes the session or the stranger leaves.
  void hold(platform::Socket& socket) {
    if (!socket.set_timeouts(250ms, 5s).ok()) return;
    if (!socket.write_all(be32(hoard_.value_or(trickled))).ok()) return;
    Steady::time_point next_byte = Steady::now() + trickle_every;
    char sink[65536];
    while (!stop_) {
      Result<std::size_t> got = socket.read_some(sink, sizeof sink);
      if (got.ok() && *got == 0) return;
      if (!got.ok() && got.error().reason() != "read timed out") return;
      if (!hoard_ && Steady::now() >= next_byte) {
        if (!socket.write_all("x").ok()) return;
        next_byte += trickle_every;
      }
    }
  }

  std::string chain_;
  std::uint16_t port_;
  crypto::SharedKey key_;
  std::optional<std::uint64_t> hoard_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sessions_{0};
  std::thread thread_;
};

// The nodes print their budget lines only while this is set; it goes with the test.
struct BudgetProbe {
  BudgetProbe() { ::setenv("VELORAN_BUDGET_PROBE", "1", 1); }
  ~BudgetProbe() { ::unsetenv("VELORAN_BUDGET_PROBE"); }
};

TEST(Strangers, HoardingAndTricklingSessionsDoNotSlowCommits) {
  VL_FRESH_NETWORK();
  veloran::testing::TempDir dir;
  const BudgetProbe probe;
  const std::string chain = testing::bootstrap(dir.file("net"), members);
  ASSERT_FALSE(chain.empty());
  std::array<Node, members> nodes;
  for (std::size_t i = 0; i < members; ++i) {
    std::vector<std::string> arguments = testing::member_arguments(i, members);
    arguments.insert(arguments.end(), {"--node", dir.file("net/" + std::to_string(i)), "--pin", chain});
    nodes[i].child = std::make_unique<Child>(arguments);
  }
  const auto read_for = [&](Steady::duration span) {
    for (const Steady::time_point end = Steady::now() + span; Steady::now() < end;) {
      for (Node& node : nodes) node.take(5ms);
    }
  };
  const auto every_node = [&](const std::function<bool(const Node&)>& holds, Steady::duration limit) {
    for (const Steady::time_point end = Steady::now() + limit; Steady::now() < end;) {
      read_for(100ms);
      if (std::all_of(nodes.begin(), nodes.end(), holds)) return true;
    }
    return false;
  };
  ASSERT_TRUE(every_node([](const Node& node) { return node.commits.size() >= 3; }, 90s))
      << "the network did not start";

  const Steady::time_point calm_start = Steady::now();
  read_for(calm_phase);
  const Steady::time_point attack_start = Steady::now();
  std::vector<std::unique_ptr<Stranger>> strangers;
  {
    const std::array<crypto::SharedKey, 3> keys = {crypto::Key::generate().value(), crypto::Key::generate().value(),
                                                   crypto::Key::generate().value()};
    for (std::size_t i = 0; i < members; ++i) {
      const std::uint16_t port = static_cast<std::uint16_t>(31100 + i);
      strangers.push_back(std::make_unique<Stranger>(chain, port, keys[0], hoarded[0]));
      strangers.push_back(std::make_unique<Stranger>(chain, port, keys[1], hoarded[1]));
      strangers.push_back(std::make_unique<Stranger>(chain, port, keys[2], std::nullopt));
    }
  }
  read_for(attack_phase);
  const Steady::time_point attack_end = Steady::now();
  for (std::size_t i = 0; i < strangers.size(); ++i) {
    std::printf("stranger %zu at node %zu: %zu sessions\n", i % 3, i / 3, strangers[i]->sessions());
    const std::size_t least = i % 3 == 2 ? 1 : 2;  // a hoarder is timed out and comes back
    EXPECT_GE(strangers[i]->sessions(), least) << "stranger " << i % 3 << " at node " << i / 3;
  }
  strangers.clear();

  using Seconds = std::chrono::duration<double>;
  double calm = 1.0;  // the floor: a gap shorter than a second says nothing of the pace
  double attacked = 0;
  for (const Node& node : nodes) {
    calm = std::max(calm, Seconds(node.longest_gap(calm_start, attack_start)).count());
    attacked = std::max(attacked, Seconds(node.longest_gap(attack_start, attack_end)).count());
  }
  std::printf("longest gap between commits: %.2f s calm, %.2f s under attack\n", calm, attacked);
  EXPECT_LE(attacked, 3 * calm);

  // Strangers never hold more than their share, and leave nothing behind.
  for (std::size_t i = 0; i < members; ++i) {
    Budgets most;
    for (const auto& [at, held] : nodes[i].budgets) {
      EXPECT_LE(held.outsiders, initial_limit / 4) << "node " << i;
      most = {std::max(most.inbound, held.inbound), std::max(most.outsiders, held.outsiders),
              std::max(most.outbound, held.outbound)};
    }
    std::printf("node %zu held at most: inbound %" PRIu64 ", outsiders %" PRIu64 ", outbound %" PRIu64 "\n", i,
                most.inbound, most.outsiders, most.outbound);
  }
  // A counter a stranger left taken stays taken; the validators' own frames may hold one
  // at any given probe on a loaded machine, so each counter need only be seen free once.
  const Steady::time_point left = Steady::now();
  const auto seen_free = [&](const Node& node, std::uint64_t Budgets::*counter) {
    return std::any_of(node.budgets.begin(), node.budgets.end(),
                       [&](const auto& line) { return line.first > left && line.second.*counter == 0; });
  };
  const bool freed = every_node(
      [&](const Node& node) {
        return seen_free(node, &Budgets::inbound) && seen_free(node, &Budgets::outsiders) &&
               seen_free(node, &Budgets::outbound);
      },
      30s);
  EXPECT_TRUE(freed) << "a budget stayed taken after the strangers left";
  for (std::size_t i = 0; !freed && i < members; ++i) {
    if (nodes[i].budgets.empty()) continue;
    const Budgets& last = nodes[i].budgets.back().second;
    std::printf("node %zu last held: inbound %" PRIu64 ", outsiders %" PRIu64 ", outbound %" PRIu64 "\n", i,
                last.inbound, last.outsiders, last.outbound);
  }

  for (Node& node : nodes) node.child->send(SIGINT);
  for (std::size_t i = 0; i < members; ++i) {
    const testing::Finished finished = nodes[i].child->wait();
    EXPECT_EQ(finished.status, 0) << "node " << i;
  }
}

}  // namespace
}  // namespace veloran::app
