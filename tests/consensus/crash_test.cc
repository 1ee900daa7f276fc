// Crash safety, proved by breaking it. In the simulation every named crash point of the
// engine and the journal fails in its turn: the failing node's engine is dropped and
// rebuilt from its directory, and the run goes on and agrees. Then a child process
// running four engines on the system's clocks is killed with SIGKILL at random moments
// and restarted, and the laws are checked from what it logged and stored outside
// itself: no key signs two different messages for one slot, one value per height,
// the checkpoint round never goes down within a height, nothing committed is lost,
// and after the last restart the nodes reach a target height.
//
// VELORAN_KILLS raises the number of kills (200 for a soak run; 30 by default).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "consensus/consensus.h"
#include "consensus/journal/journal.h"
#include "lib/crash_point.h"
#include "simulation/campaign.h"
#include "simulation/network.h"
#include "support/keys.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace veloran::consensus {
namespace {

using namespace std::chrono_literals;
using simulation::Network;
namespace campaign = simulation::campaign;

class CrashPoint : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { crash_points::reset(); }
};

// Three crashes at the point, each at a random hit. The first round-0 leader is cut off
// for a while, so that rounds change as well as heights.
TEST_P(CrashPoint, TheRunGoesOnAndAgrees) {
  const char* point = GetParam();
  simulation::Options options;
  options.seed = veloran::testing::test_seed();
  options.faults.loss = 50000;
  options.faults.max_delay = 100ms;
  Network network(options);
  veloran::testing::Random random(options.seed);

  // One crash at a time: after each of the first two the point is armed again once every
  // node has committed a further height, so that crashes never burn the votes of one
  // round on two nodes (the round could then end only in the recovery window).
  std::size_t crashes = 0;
  std::size_t restarts = network.restarts();
  std::optional<std::uint64_t> rearm_above;
  // Three nodes enter round 1 while the leader is away: every point is reached 3 times.
  crash_points::fail_at(point, random.between(1, 3));
  const auto run = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const Instant end = network.clock().instant() + limit;
    const auto event = [&] {
      return network.restarts() > restarts || (rearm_above && network.lowest_height() > *rearm_above) || done();
    };
    while (!done() && network.clock().instant() < end) {
      network.run_until(event, std::chrono::duration_cast<std::chrono::milliseconds>(end - network.clock().instant()));
      if (network.restarts() > restarts) {
        restarts = network.restarts();
        if (++crashes < 3) rearm_above = network.lowest_height();
      }
      if (rearm_above && network.lowest_height() > *rearm_above) {
        rearm_above.reset();
        crash_points::fail_at(point, random.between(1, 4));
      }
    }
    return done();
  };

  const std::string leader = *network.node(0).state().leader(0);
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < network.size(); ++i) {
    if (network.node(i).address() != leader) others.push_back(i);
  }
  network.partition({others});
  run([&] { return network.node(others[0]).state().height >= 1; }, 30s);
  network.heal();
  ASSERT_TRUE(run([&] { return network.lowest_height() >= 6; }, 600s)) << point << ": " << network.report();
  EXPECT_GE(crashes, 1u) << point << " was never reached: " << network.report();
  EXPECT_TRUE(network.violations().empty()) << point << ": " << network.report();
  const auto& first = network.node(0).committed();
  for (std::size_t i = 1; i < network.size(); ++i) {
    const auto& mine = network.node(i).committed();
    for (std::size_t h = 0; h < std::min(first.size(), mine.size()); ++h) {
      EXPECT_EQ(mine[h].value, first[h].value) << point << ": node " << i << " height " << h + 1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, CrashPoint,
                         ::testing::Values("journal.row", "journal.payloads", "journal.commit", "sign.key",
                                           "sign.check", "sign.save", "sign.remember", "enter.write", "enter.written",
                                           "advance.write", "advance.written", "restore.replay"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '.') c = '_';
                           }
                           return name;
                         });

// One running child and its end.
class Child {
 public:
  // `ahead`: seconds the child's wall clock runs ahead of the system's.
  Child(const std::string& folder, const std::string& log, std::uint64_t target, std::uint64_t ahead = 0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string height = std::to_string(target);
      const std::string seconds = std::to_string(ahead);
      ::execl(VELORAN_CRASH_CHILD, VELORAN_CRASH_CHILD, folder.c_str(), log.c_str(), height.c_str(), seconds.c_str(),
              static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  bool started() const { return pid_ > 0; }
  // Kills it; true when it was still running (ended by the signal).
  bool kill() {
    ::kill(pid_, SIGKILL);
    const int status = wait();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  // Waits up to `limit` for it to end by itself: its exit status, 128 + the signal that
  // ended it, or nothing while it still runs.
  std::optional<int> finish(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    return status;
  }
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The laws over the whole log: one message per (signer, height, round, kind), one value
// per height.
struct Laws {
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::string> signed_slots;
  std::map<std::string, std::string> values;
  std::map<std::pair<std::string, std::string>, bool> commits;  // (node, height)
  std::vector<std::string> broken;

  void read(const std::string& path) {
    signed_slots.clear();
    values.clear();
    commits.clear();
    broken.clear();
    std::ifstream log(path);
    std::string line;
    while (std::getline(log, line)) {
      if (log.eof()) break;  // a last line without its end was cut by the kill
      std::istringstream words(line);
      std::string what, node, height, round, rest;
      words >> what >> node >> height >> round;
      if (what == "sign") {
        std::string kind, digest;
        words >> kind >> digest;
        const auto [entry, fresh] = signed_slots.try_emplace({node, height, round, kind}, digest);
        if (!fresh && entry->second != digest) {
          broken.push_back("node " + node + " signed two " + kind + " messages at height " + height + " round " + round);
        }
      } else if (what == "commit") {
        std::string value;
        words >> value;
        const auto [entry, fresh] = values.try_emplace(height, value);
        if (!fresh && entry->second != value) broken.push_back("two values at height " + height);
        commits[{node, height}] = true;
      }
    }
  }
};

struct JournalMark {
  std::uint64_t height = 0;
  std::uint64_t round = 0;
  std::int64_t revision = 0;
};

JournalMark mark(const std::string& folder, std::size_t node) {
  Result<journal::Journal> journal =
      journal::Journal::open(campaign::node_directory(folder, node) + "/rounds.sqlite", false);
  EXPECT_TRUE(journal.ok());
  if (!journal.ok()) return {};
  Result<json::Value> read = journal->read(true);
  EXPECT_TRUE(read.ok()) << "node " << node << ": " << read.error().message();
  if (!read.ok()) return {};
  return {member(*read, "height").as_u64().value_or(0), member(*read, "round").as_u64().value_or(0),
          journal->revision()};
}

std::uintmax_t log_size(const std::string& log) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(log, error);
  return error ? 0 : size;
}

std::uint64_t stored_height(const std::string& folder, std::size_t node) {
  Result<sqlite::Database> ledger = campaign::open_ledger(folder, node);
  EXPECT_TRUE(ledger.ok());
  Result<std::vector<json::Value>> records = campaign::records(*ledger);
  EXPECT_TRUE(records.ok());
  return records.ok() ? records->size() : 0;
}

TEST(KillCampaign, FourEnginesSurviveRandomKills) {
  const char* soak = std::getenv("VELORAN_KILLS");
  const int kills = soak != nullptr ? std::atoi(soak) : 30;
  const std::uint64_t seed = veloran::testing::test_seed();
  veloran::testing::Random random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  veloran::testing::TempDir dir;
  const std::string folder = dir.file("campaign");
  const std::string log = dir.file("log");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::vector<crypto::SharedKey> validators;
  std::vector<crypto::SharedKey> owners;
  for (std::size_t i = 0; i < campaign::nodes; ++i) {
    validators.push_back(veloran::testing::test_key(i));
    owners.push_back(veloran::testing::test_key(100 + i));
  }
  Status made = campaign::create(folder, validators, *veloran::testing::test_key(99), owners);
  ASSERT_TRUE(made.ok()) << made.error().message();

  // Crashes can leave a round without enough signable timeouts (written, never signed,
  // on several nodes at once): only the recovery window, 1920 s after the last block,
  // then moves the network on. When four runs in a row commit nothing, the children's
  // wall clock is moved that far ahead (never back: stored blocks must not lie in the
  // future), as if the network had waited.
  constexpr std::uint64_t recovery_wait = 2000;
  std::uint64_t ahead = 0;
  std::uint64_t highest = 0;
  int progress_at = 0;
  int busy_runs = 0;  // runs that logged a signature or a commit before their kill
  std::vector<JournalMark> marks(campaign::nodes);
  Laws laws;
  const auto highest_committed = [&] {
    laws.read(log);
    std::uint64_t found = 0;
    for (const auto& [height, value] : laws.values) found = std::max<std::uint64_t>(found, std::stoull(height));
    return found;
  };
  // What the nodes have done so far: the distinct slots signed and the heights committed.
  // A run that adds to it is making progress, however slowly the machine lets it.
  const auto progress = [&] {
    laws.read(log);
    return laws.signed_slots.size() + laws.values.size();
  };
  // A network that adds nothing for this long has stalled (see above) rather than slowed:
  // a loaded machine still signs several messages a second.
  constexpr auto quiet_window = 30s;
  for (int kill = 0; kill < kills; ++kill) {
    const auto logged_before = log_size(log);
    {
      Child child(folder, log, 0, ahead);
      ASSERT_TRUE(child.started());
      std::this_thread::sleep_for(std::chrono::milliseconds(random.between(200, 1400)));
      // Every other kill waits until the engines sign, which a loaded machine may delay
      // past the random moment; a stalled network signs nothing, so the wait is bounded.
      if (kill % 2 == 1) {
        const auto end = std::chrono::steady_clock::now() + quiet_window;
        while (log_size(log) == logged_before && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(20ms);
        }
      }
      ASSERT_TRUE(child.kill()) << "kill " << kill << ": the child stopped by itself";
    }
    if (log_size(log) > logged_before) ++busy_runs;
    for (std::size_t node = 0; node < campaign::nodes; ++node) {
      const JournalMark now = mark(folder, node);
      EXPECT_GE(now.revision, marks[node].revision) << "kill " << kill << " node " << node;
      EXPECT_GE(now.height, marks[node].height) << "kill " << kill << " node " << node;
      if (now.height == marks[node].height) {
        EXPECT_GE(now.round, marks[node].round) << "kill " << kill << " node " << node << ": the round went down";
      }
      marks[node] = now;
    }
    if (const std::uint64_t now = highest_committed(); now > highest) {
      highest = now;
      progress_at = kill;
    } else if (kill - progress_at >= 4) {
      ahead += recovery_wait;
      progress_at = kill;
    }
  }

  // The last run goes on for as long as the nodes make progress, until they reach the
  // target. One that falls quiet has stalled: it is stopped and the clock moved on, as
  // above. Only a network that stays stalled, with no new height, across several moves
  // in a row fails.
  const std::uint64_t target = highest + 3;
  constexpr int max_stalled_runs = 4;
  const std::uint64_t ahead_before = ahead;
  int stalled_runs = 0;  // in a row, without a new height
  for (bool reached = false; !reached;) {
    const std::uint64_t height_before = highest_committed();
    {
      Child last(folder, log, target, ahead);
      ASSERT_TRUE(last.started());
      for (std::size_t seen = progress();;) {
        const std::optional<int> status = last.finish(quiet_window);
        if (status) {
          ASSERT_EQ(*status, 0) << "the last run failed";
          reached = true;
          break;
        }
        const std::size_t now = progress();
        if (now == seen) break;
        seen = now;
      }
    }
    if (reached) break;
    stalled_runs = highest_committed() > height_before ? 0 : stalled_runs + 1;
    ASSERT_LT(stalled_runs, max_stalled_runs) << "the nodes stalled below height " << target << ", at "
                                              << highest_committed() << ", in " << stalled_runs
                                              << " runs in a row with the clock moved on between them";
    ahead += recovery_wait;
  }
  std::fprintf(stderr,
               "kill campaign: %d kills (%d while signing), height %llu reached, the clock moved on %llu times, %llu "
               "more in the last run\n",
               kills, busy_runs, static_cast<unsigned long long>(highest),
               static_cast<unsigned long long>(ahead_before / recovery_wait),
               static_cast<unsigned long long>((ahead - ahead_before) / recovery_wait));
  laws.read(log);
  EXPECT_TRUE(laws.broken.empty()) << ::testing::PrintToString(laws.broken);
  for (const auto& [commit, present] : laws.commits) {
    const std::size_t node = std::stoul(commit.first);
    EXPECT_LE(std::stoull(commit.second), stored_height(folder, node)) << "node " << node << " lost a commit";
  }
  for (std::size_t node = 0; node < campaign::nodes; ++node) {
    EXPECT_GE(stored_height(folder, node), target) << "node " << node;
  }
  // Kills must land while the engines work, not only while they start; heights per
  // kill depend on the machine's speed and load, so they are not asked for.
  EXPECT_GE(busy_runs, kills / 2) << "too few kills landed while the engines were signing";
}

}  // namespace
}  // namespace veloran::consensus
