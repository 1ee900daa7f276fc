// Node mode of the program: the banner, the loop and how the console signals end it at
// each stage of start-up, in node mode and while client mode makes its profile. Every
// node runs in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "lib/sqlite.h"
#include "main/child.h"
#include "main/run.h"
#include "peers/support.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "support/private_home.h"
#include "support/temp_dir.h"

namespace veloran::app {
namespace {

using testing::Child;
using testing::Finished;
using veloran::testing::TempDir;

const std::string& home = veloran::testing::private_home();

constexpr int console_signals[] = {SIGINT, SIGTERM, SIGHUP};

// A one-member test network: its member alone makes every block.
struct OneMember {
  TempDir dir;
  std::string member = dir.file("net/0");
  std::string chain;

  OneMember() {
    const Finished made = testing::run({"--bootstrap", dir.file("net"), "--count", "1"});
    EXPECT_EQ(made.status, 0) << made.err;
    chain = made.out.substr(0, made.out.size() - 1);
  }
  std::vector<std::string> node() const {
    return {"--node", member, "--pin", chain, "--listen", "198.18.0.1:0", "--interval", "1"};
  }
};

const std::regex banner_line("Veloran Ostrel · Tarnwell v10 · ZT-mesh-v[0-9]+ · блок [0-9]+ · [0-9a-f]{16}\n");
const std::regex commit_line(
    "ZT-mesh-v([1-9]|10) block=[1-9][0-9]* round=[0-9]+ epoch=[0-9]+ tip=[0-9a-f]{16}");

// Whether the process holds the file open.
bool holds_open(pid_t pid, const std::string& path) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error) == path) return true;
  }
  return false;
}

TEST(RunLoop, WaitsLongerTheLessIsUnderWay) {
  const struct {
    bool more_work;
    std::string_view phase;
    std::chrono::milliseconds wait;
  } rows[] = {
      {true, "", std::chrono::milliseconds(1)},         {true, "commit", std::chrono::milliseconds(1)},
      {false, "proposal", std::chrono::milliseconds(6)}, {false, "timeout", std::chrono::milliseconds(6)},
      {false, "decided", std::chrono::milliseconds(6)},  {false, "", std::chrono::milliseconds(45)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(pass_wait(row.more_work, row.phase), row.wait) << row.more_work << " " << row.phase;
  }
}

TEST(NodeMode, RunsTheLoopAndStopsWithSuccessOnEachConsoleSignal) {
  VL_FRESH_NETWORK();
  const OneMember network;
  std::uint64_t last = 0;
  for (const int signal_number : console_signals) {
    Child child(network.node());
    ASSERT_TRUE(child.wait_for(" tip=", std::chrono::seconds(60))) << "no block before signal " << signal_number;
    child.send(signal_number);
    const Finished finished = child.wait();
    EXPECT_EQ(finished.status, 0) << signal_number << ": " << finished.err;
    EXPECT_EQ(finished.err, "");
    const std::string first = finished.out.substr(0, finished.out.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(first, banner_line)) << first;
    EXPECT_NE(first.find(" · блок " + std::to_string(last) + " · "), std::string::npos)
        << "a restart goes on from the stored height " << last << ": " << first;
    std::string rest = finished.out.substr(first.size());
    std::uint64_t expected = last + 1;
    for (std::size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1)) {
      const std::string line = rest.substr(0, end);
      EXPECT_TRUE(std::regex_match(line, commit_line)) << line;
      EXPECT_NE(line.find(" block=" + std::to_string(expected) + " "), std::string::npos) << line;
      last = expected++;
    }
    EXPECT_EQ(rest, "") << "every line is whole";
  }
}

// A signal that comes while the node is built is kept for the loop: the banner, no
// pass, success. The test holds the round journal locked, so the build waits on it.
TEST(NodeMode, ASignalWhileTheNodeIsBuiltEndsItAfterTheBanner) {
  VL_FRESH_NETWORK();
  const OneMember network;
  const std::string journal = std::filesystem::canonical(network.member + "/rounds.sqlite").string();
  for (const int signal_number : console_signals) {
    Result<sqlite::Database> lock = sqlite::Database::open(journal, "");
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(lock->execute("BEGIN EXCLUSIVE").ok());
    Child child(network.node());
    // The profile's own check opens the journal for a moment; the build keeps it open
    // while it waits for the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!holds_open(child.pid(), journal)) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      waiting = holds_open(child.pid(), journal);
    }
    ASSERT_TRUE(waiting) << "the node never waited for its journal";
    child.send(signal_number);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(lock->execute("ROLLBACK").ok());
    const Finished finished = child.wait();
    EXPECT_EQ(finished.status, 0) << signal_number << " (ended by " << finished.signal << "): " << finished.err;
    EXPECT_TRUE(std::regex_match(finished.out, banner_line)) << "the banner alone: " << finished.out;
    EXPECT_EQ(finished.err, "");
  }
}

// The banner comes before the API is served: a socket path that cannot be used ends the
// program after it.
TEST(NodeMode, AnApiSocketThatCannotBeServedEndsItAfterTheBanner) {
  VL_FRESH_NETWORK();
  const OneMember network;
  std::vector<std::string> arguments = network.node();
  arguments.insert(arguments.end(), {"--api-socket", network.dir.file(std::string(120, 's'))});
  const Finished finished = testing::run(arguments);
  EXPECT_EQ(finished.status, 1);
  EXPECT_TRUE(std::regex_match(finished.out, banner_line)) << finished.out;
  EXPECT_TRUE(finished.err.starts_with("Error: ")) << finished.err;
}

// A second node on the same --listen address: the error names the address. The test's
// own listener stands in for the first node.
TEST(NodeMode, AListenAddressInUseIsNamed) {
  VL_FRESH_NETWORK();
  const OneMember network;
  Result<platform::Socket> first = platform::Socket::tcp();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->bind({platform::ipv4(198, 18, 0, 1), 0}).ok());
  ASSERT_TRUE(first->listen(4).ok());
  const std::string address = platform::to_text(first->local_address()->v4);
  std::vector<std::string> arguments = network.node();
  arguments[5] = address;  // the --listen value
  const Finished finished = testing::run(arguments);
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.out, "");
  EXPECT_EQ(finished.err, "Error: bind " + address + "\n\nCaused by:\n    Address already in use\n");
}

// Before the node is built the signals are not caught: a bootstrap dies by them.
TEST(NodeMode, ASignalWhileProfilesAreCreatedEndsTheProcessByIt) {
  for (const int signal_number : console_signals) {
    TempDir dir;
    Child child({"--bootstrap", dir.file("net"), "--count", "60"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!*platform::exists(dir.file("net")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    child.send(signal_number);
    const Finished finished = child.wait();
    EXPECT_EQ(finished.signal, signal_number);
    EXPECT_EQ(finished.out, "");
    EXPECT_FALSE(*platform::exists(dir.file("net/network.id"))) << "the bootstrap did not finish";
  }
}

// Client mode makes its profile before it catches the signals: one that comes then ends
// the process by it, and leaves no profile under the final name. The making takes tens
// of milliseconds, so an attempt may miss it: the node then runs and the signal stops
// it with success; a few attempts per signal must hit it.
TEST(ClientMode, ASignalWhileItsProfileIsMadeEndsTheProcessByIt) {
  VL_FRESH_NETWORK();
  const OneMember network;
  for (const int signal_number : console_signals) {
    bool hit = false;
    for (int attempt = 0; attempt < 8 && !hit; ++attempt) {
      TempDir data;
      const std::string folder = data.file("Fernhold/" + network.chain.substr(0, 24));
      Child child({"--config", network.dir.file("net"), "--data", data.path(), "--listen", "198.18.0.1:0"});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      bool making = false;
      std::error_code error;
      while (!making && std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
          making = making || entry.path().filename().string().starts_with(".");
        }
      }
      child.send(signal_number);
      const Finished finished = child.wait();
      if (finished.signal == signal_number) {
        hit = true;
        EXPECT_EQ(finished.out, "");
        EXPECT_FALSE(*platform::exists(folder + "/1")) << "no half-made profile under its name";
      } else {
        EXPECT_EQ(finished.status, 0) << "caught once the profile was made: " << finished.err;
      }
    }
    EXPECT_TRUE(hit) << "signal " << signal_number << " never came while the profile was made";
  }
}

}  // namespace
}  // namespace veloran::app
