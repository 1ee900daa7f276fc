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

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "lib/json/canonical.h"
#include "main/child.h"
#include "network/network.h"
#include "platform/files.h"
#include "peers/support.h"
#include "support/private_home.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace veloran::app {
namespace {

using namespace std::chrono_literals;
using network::Network;
using network::Wallet;
using network::post;
using testing::Finished;

const std::string& home = veloran::testing::private_home();

constexpr std::size_t members = 4;
constexpr std::uint64_t first_goal = 20;
constexpr std::size_t client_member = 3;

TEST(TestNetwork, FourNodesAgreeProgressSurviveKillsAndStop) {
  VL_FRESH_NETWORK();
  veloran::testing::TempDir dir;
  network::Layout layout;
  layout.members = members;
  layout.client = client_member;
  Network network(dir, layout);
  veloran::testing::Random random(veloran::testing::test_seed());
  SCOPED_TRACE("VELORAN_SEED=" + std::to_string(random.seed()));
  for (std::size_t i = 0; i < members; ++i) network.start(network[i]);

  ASSERT_TRUE(network.until([&] { return network.lowest() >= first_goal; }, network.bound_for(first_goal)))
      << "heights reached:" << network.heights();
  std::fprintf(stderr, "testnet: all nodes committing, heights%s\n", network.heights().c_str());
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

  network::Member& client = network[client_member];
  const std::string wallet_status = client.dir + "/wallet-status.json";
  EXPECT_GT(client.lives.back().consoles, 0u) << "the client printed its status line";
  const Result<platform::FileStatus> written = platform::file_status(wallet_status);
  ASSERT_TRUE(written.ok()) << written.error().render();
  EXPECT_EQ(written->mode, 0600u);

  for (std::uint64_t kill = 0; kill < network::kills(); ++kill) {
    network::Member& victim = network[random.below(members)];
    network.pass(std::chrono::milliseconds(random.below(2000)));
    network.kill_and_restart(victim, std::chrono::milliseconds(random.below(3000)), kill);
    if (::testing::Test::HasFatalFailure()) return;
    std::fprintf(stderr, "testnet: kill %llu of %llu (node %zu) caught up, heights%s\n",
                 static_cast<unsigned long long>(kill + 1), static_cast<unsigned long long>(network::kills()),
                 victim.index, network.heights().c_str());
  }

  answers_health();  // also after member 0's restarts over its stale socket

  // A console stop ends every node with success; a restart goes on from there. The
  // second time the client stops on its stop file.
  for (int round = 0; round < 2; ++round) {
    const bool by_file = round == 1;
    if (by_file) {
      ASSERT_TRUE(platform::create_new(client.data + "/STOP", "STOP").ok());
    }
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
    ASSERT_TRUE(network.until([&] { return network.lowest() >= goal; }, network.bound_for(3)))
        << "after the restart:" << network.heights();
  }

  std::map<std::size_t, std::set<std::string>> carried;  // by member
  network.check_ledgers([&](const network::Member& member, std::uint64_t, const std::string&,
                            const json::Value& record) {
    const std::string block = canonical(*record.find("block"));
    for (const std::string& payment : payments) {
      if (block.find(payment) != std::string::npos) carried[member.index].insert(payment);
    }
  });
  for (std::size_t i = 0; i < members; ++i) {
    EXPECT_EQ(carried[i].size(), payments.size()) << "node " << i << " holds the wallet's claim and transfer";
  }
  std::printf("heights%s, %zu signed slots sampled, %zu votes checked against the blocks; claim %s, transfer %s\n",
              network.heights().c_str(), network.samples(), network.cross_checked(), claim_reply.c_str(),
              transfer_reply.c_str());
}

}  // namespace
}  // namespace veloran::app
