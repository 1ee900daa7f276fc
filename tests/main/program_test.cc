// The program as a user runs it: arguments and standard input in, exit status and the
// exact bytes of both output streams out.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "http/listener.h"
#include "lib/json/canonical.h"
#include "main/child.h"
#include "main/help.h"
#include "platform/files.h"
#include "platform/user_key.h"
#include "profile/fixture.h"
#include "profile/profile.h"
#include "support/private_home.h"
#include "support/temp_dir.h"

namespace veloran::app {
namespace {

using testing::Finished;
using testing::help_text;
using testing::run;
using veloran::testing::TempDir;

// Initialized ahead of the test registrations below it in this file, so the call has been made
// before one of these tests starts a child process.
const std::string& home = veloran::testing::private_home();

// Includes the final newline, because the rows compare standard output exactly. The signal test
// also waits for this text to know that the program has reached the question.
constexpr std::string_view prompt = "Залог будет заблокирован на 14 суток. Для выхода введите EXIT.\n";

// The form of a refusal with status 2: the message, a newline, then the whole help text. Failures
// after the arguments are accepted have status 1 and an "Error: " line without the help.
std::string usage_error(const std::string& message) { return message + "\n" + std::string(help_text); }

// An install directory with the bundle of the profile fixture's genesis.
std::string installation(const TempDir& dir, std::string_view id) {
  // The id is written just as given, so a caller can store one with a newline or in upper case.
  // EXPECT is used because ASSERT needs a function that returns void.
  EXPECT_TRUE(platform::create_new(dir.file("network.id"), id).ok());
  EXPECT_TRUE(platform::create_new(dir.file("network.public"), canonical(profile::fixture::genesis())).ok());
  return dir.path();
}

// Each row runs the program as a new process. The rows share one directory, but those that name
// its net folder must all fail without creating it, so they do not depend on their order.
TEST(Program, ArgumentsToStatusAndOutput) {
  TempDir dir;
  // The stored id ends in a newline while check_line has the bare chain before its own newline, so
  // the check must accept the file and print the id without the extra one.
  const std::string bundle = installation(dir, profile::fixture::chain() + "\n");
  TempDir broken;
  // 128 characters, as long as the pins used elsewhere in these tests, but in upper case, which
  // must be refused as an identifier.
  const std::string upper_case = installation(broken, std::string(128, 'A'));
  const std::string check_line = "Veloran Ostrel v10 OK " + profile::fixture::chain() + "\n";
  const struct {
    std::vector<std::string> arguments;
    // Standard input matters to the --exit rows. "  EXIT " with spaces around it confirms, while
    // "exit", empty input and "EXIT now" decline, and declining still ends with status 0.
    std::string input;
    int status;
    std::string out;
    std::string err;
  } rows[] = {
      {{"--version"}, "", 0, "veloran 0.5.0-testnet.10\n", ""},
      {{"-h"}, "", 0, std::string(help_text), ""},
      {{"--count", "0x10"}, "", 2, "", usage_error("--count: \"0x10\" is not a decimal integer from 0 to 18446744073709551615")},
      {{"--timeout", "012"}, "", 2, "", usage_error("--timeout: \"012\" is not a decimal integer from 1 to 600")},
      {{"--port", "+5"}, "", 2, "", usage_error("--port: \"+5\" is not a decimal integer from 1 to 65535")},
      {{"--interval", "-1"}, "", 2, "", usage_error("--interval: \"-1\" is not a decimal integer of at least 1")},
      {{"--count", "99999999999999999999"}, "", 2, "",
       usage_error("--count: \"99999999999999999999\" is not a decimal integer from 0 to 18446744073709551615")},
      {{"--check=false"}, "", 2, "", usage_error("--check: takes no value")},
      {{"--node", "d"}, "", 2, "", usage_error("--node requires --pin")},
      {{"--exit", "--withdraw"}, "", 2, "", usage_error("--exit excludes --withdraw")},
      {{"stray"}, "", 2, "", usage_error("The following argument was not expected: stray")},
      {{"--bootstrap", dir.file("net"), "--count", "0"}, "", 1, "", "Error: empty committee\n"},
      {{"--bootstrap", dir.file("net"), "--count", "9001"}, "", 1, "", "Error: supply\n"},
      {{"--issue-codes", "0", "--node", dir.file("net"), "--pin", "p"}, "", 1, "", "Error: count\n"},
      {{"--issue-codes", "1001", "--node", dir.file("net"), "--pin", "p"}, "", 1, "", "Error: count\n"},
      {{"--node", dir.file("net"), "--pin", "xyz"}, "", 1, "", "Error: identifier\n"},
      {{"--check", "--config", bundle}, "", 0, check_line, ""},
      {{"--check", "--exit", "--config", bundle}, "", 0, check_line, ""},
      {{"--check", "--config", upper_case}, "", 1, "", "Error: identifier\n"},
      {{"--check", "--config", dir.file("missing")}, "", 1, "",
       "Error: open " + dir.file("missing") + "/network.id: No such file or directory\n"},
      {{"--exit", "--config", bundle}, "exit\n", 0, std::string(prompt), ""},
      {{"--exit", "--config", bundle}, "", 0, std::string(prompt), ""},
      {{"--exit", "--config", bundle}, "EXIT now\n", 0, std::string(prompt), ""},
      // Health runs first: the bootstrap after it never starts.
      {{"--health", dir.file("none"), "--bootstrap", dir.file("net")}, "", 1, "",
       "Error: connect " + dir.file("none") + ": No such file or directory\n"},
      // A confirmed exit goes on in client mode, which needs a profile for an owner
      // operation.
      {{"--exit", "--config", bundle}, "  EXIT \n", 1, std::string(prompt), "Error: missing identity\n"},
      {{"--check-network", "--config", bundle}, "", 1, "", "Error: unknown network\n"},
  };
  for (const auto& row : rows) {
    const Finished finished = run(row.arguments, row.input);
    const std::string name = ::testing::PrintToString(row.arguments) + " with input " + row.input;
    EXPECT_EQ(finished.status, row.status) << name;
    EXPECT_EQ(finished.out, row.out) << name;
    EXPECT_EQ(finished.err, row.err) << name;
  }
  // Checked once after the loop, this covers the bootstraps refused for 0 and 9001 members and the
  // one placed after a failing --health.
  EXPECT_FALSE(*platform::exists(dir.file("net"))) << "no refused bootstrap left anything";
}

TEST(Program, HealthOfAServedSocket) {
  TempDir dir;
  const std::string path = dir.file("api.sock");
  // The socket is listening before the first child starts, so the health request cannot fail for
  // want of a socket.
  http::Listener listener = http::listen(path).value();
  std::atomic<bool> stop{false};
  std::atomic<std::uint16_t> status{204};
  // Receiving for at most 20 ms at a time lets the loop see stop even when no request comes. Both
  // flags are atomic because the test's thread changes them while this one reads.
  std::thread loop([&] {
    while (!stop) {
      if (std::optional<http::Request> request = listener.receive_for(std::chrono::milliseconds(20)).value()) {
        // The status is read when the reply is made. The first run has finished before the test
        // stores 503, so the first answer is 204 and the second 503.
        request->reply.try_send(http::Response{status, http::Kind::json, ""});
      }
    }
  });
  const Finished healthy = run({"--health", path});
  status = 503;
  const Finished unhealthy = run({"--health", path});
  stop = true;
  // The join comes before the checks, and nothing above it can return early: destroying a thread
  // that is still joinable would end the whole test program.
  loop.join();
  EXPECT_EQ(healthy.status, 0) << healthy.err;
  EXPECT_EQ(healthy.out + healthy.err, "");
  EXPECT_EQ(unhealthy.status, 1);
  EXPECT_EQ(unhealthy.err, "Error: health: status 503\n");
}

TEST(Program, BootstrapThenCheck) {
  TempDir dir;
  const std::string net = dir.file("net");
  const Finished made = run({"--bootstrap", net});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  // The id is read back without trimming, so the next check also shows that the file holds no
  // newline and that the printed line adds one.
  const std::string id = *platform::read_file(net + "/network.id", 200);
  EXPECT_EQ(made.out, id + "\n");

  const Finished checked = run({"--check", "--config", net});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "Veloran Ostrel v10 OK " + id + "\n");
  EXPECT_EQ(checked.err, "");

  // Opening a profile goes further than --check, which is given the network folder: each member
  // must open with the printed id. Each profile is released before the next is opened.
  for (int i = 0; i < 4; ++i) {
    const std::string member = net + "/" + std::to_string(i);
    const Result<profile::Profile> opened = profile::Profile::open(member, id);
    ASSERT_TRUE(opened.ok()) << member << ": " << opened.error().render();
  }
  EXPECT_FALSE(*platform::exists(net + "/4")) << "four members by default";
}

TEST(Program, FilesAndFoldersArePrivate) {
  TempDir dir;
  const std::string net = dir.file("net");
  ASSERT_EQ(run({"--bootstrap", net, "--count", "2"}).status, 0);
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(net)) {
    // Modes are compared exactly, so one that is narrower than expected fails as well as one that
    // is wider.
    const platform::FileStatus status = *platform::file_status(entry.path().string());
    if (status.type == platform::FileType::directory) {
      EXPECT_EQ(status.mode, 0700u) << entry.path();
    } else {
      ++files;
      EXPECT_EQ(status.type, platform::FileType::regular) << entry.path();
      EXPECT_EQ(status.mode, 0600u) << entry.path();
    }
  }
  // The sum is 13 for two members. It also guards the loop, whose mode checks would pass on an
  // empty tree, and it must change when a bootstrap writes more or fewer files.
  EXPECT_EQ(files, 2 + 6 + 5);
  // The recursive walk yields what is inside net but not net itself, so its mode is checked apart.
  EXPECT_EQ(platform::file_status(net)->mode, 0700u);
}

TEST(Program, NodeModeOpensTheProfileUnderItsLock) {
  TempDir dir;
  const std::string net = dir.file("net");
  ASSERT_EQ(run({"--bootstrap", net, "--count", "1"}).status, 0);
  const std::string id = *platform::read_file(net + "/network.id", 200);
  const std::string member = net + "/0";

  // The pin has the form of a chain but names another one. It is tried before the test holds the
  // profile, so the lock plays no part in this refusal.
  const Finished other = run({"--node", member, "--pin", std::string(128, 'e')});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "Error: wrong chain\n");

  // The test's own process holds the lock from here to the end of the test, so the child meets a
  // profile that is in use. The expected message takes its path from held->dir, the directory as
  // the opened profile gives it.
  const Result<profile::Profile> held = profile::Profile::open(member, id);
  ASSERT_TRUE(held.ok());
  const Finished refused = run({"--node", member, "--pin", id});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: profile already running\n\nCaused by:\n    flock " + held->dir +
                             "/run.service.lock\n    held by another process\n");
}

// A master key that others could read is refused, and the error says which key store
// it was to open, which file was refused and why. Nothing of the key is shown.
TEST(Program, ARefusedMasterKeySaysWhy) {
  TempDir dir;
  const std::string net = dir.file("net");
  ASSERT_EQ(run({"--bootstrap", net, "--count", "1"}).status, 0);
  const std::string id = *platform::read_file(net + "/network.id", 200);
  const std::string key = *platform::user_key_path();
  // The mode is widened after the bootstrap, which needs a usable key, and put back before the
  // results are checked. A failed check then cannot leave the key readable for the tests that
  // follow.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  const Finished refused = run({"--node", net + "/0", "--pin", id});
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: DPAPI\n\nCaused by:\n    ")) << refused.err;
  EXPECT_TRUE(refused.err.find("/0/identity.bin\n") != std::string::npos) << refused.err;
  // The causes run from the outermost inwards, so the refused key file comes near the end of the
  // text. The three checks fix the start, the identity file and the end, and leave the lines
  // between them open.
  EXPECT_TRUE(refused.err.ends_with("\n    " + key + ": mode 0644 lets others read it\n    key file\n")) << refused.err;
}

// The distributor of a bootstrapped network issues codes: one line each on standard
// output, one empty file each named by its serial, and the code itself nowhere on disk
// nor in any other output. The issuing refuses the other members.
TEST(Program, IssuedCodesAppearOnlyInTheirLines) {
  TempDir dir;
  const std::string net = dir.file("net");
  ASSERT_EQ(run({"--bootstrap", net, "--count", "2"}).status, 0);
  const std::string id = *platform::read_file(net + "/network.id", 200);

  // Member 1 is refused before member 0 issues anything, so a voucher file left by the refused run
  // would spoil the count of 3 at the end.
  const Finished refused = run({"--issue-codes", "1", "--node", net + "/1", "--pin", id});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: testnet distributor required\n");

  const Finished issued = run({"--issue-codes", "3", "--node", net + "/0", "--pin", id});
  ASSERT_EQ(issued.status, 0) << issued.err;
  EXPECT_EQ(issued.err, "");
  std::vector<std::string> codes;
  // Each line has 3 + 48 = 51 characters and a newline, so for three codes the position goes 0,
  // 52, 104 and stops at 156. A last line without its newline fails the test.
  for (std::size_t at = 0; at < issued.out.size();) {
    const std::size_t end = issued.out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = issued.out.substr(at, end - at);
    ASSERT_EQ(line.size(), 3u + 48u) << line;
    EXPECT_EQ(line.substr(0, 3), "ZT-");
    // The prefix is dropped so that the search below also finds a code stored without it.
    codes.push_back(line.substr(3));
    at = end + 1;
  }
  ASSERT_EQ(codes.size(), 3u);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(net)) {
    const std::string path = entry.path().string();
    if (entry.path().parent_path().filename() == "vouchers") ++files;
    // A directory gives an empty string, so just its path is searched. For regular files the read
    // limit is 64 << 20 bytes, which is 64 MiB.
    const std::string bytes = entry.is_regular_file() ? *platform::read_file(path, 64 << 20) : std::string();
    for (const std::string& code : codes) {
      EXPECT_EQ(path.find(code), std::string::npos) << path;
      EXPECT_EQ(bytes.find(code), std::string::npos) << path;
    }
  }
  EXPECT_EQ(files, 3u);
}

TEST(Program, ConsoleSignalsEndItTheDefaultWay) {
  TempDir dir;
  const std::string bundle = installation(dir, profile::fixture::chain());
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    testing::Child child({"--exit", "--config", bundle});
    // Waiting for the prompt makes sure the signal comes after the output compared below. Each
    // signal ends its process, so each needs a child of its own.
    ASSERT_TRUE(child.wait_for(prompt)) << signal_number;
    child.send(signal_number);
    const Finished finished = child.wait();
    // The process must be ended by the signal itself rather than exit with a status, unlike node
    // mode, where the loop catches the same signals and ends with success.
    EXPECT_EQ(finished.signal, signal_number);
    EXPECT_EQ(finished.out, prompt);
    EXPECT_EQ(finished.err, "");
  }
}

}  // namespace
}  // namespace veloran::app
