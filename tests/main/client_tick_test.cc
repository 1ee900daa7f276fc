// The console client's status update: the two status files, the console line, and the
// stop files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "main/client_fixture.h"
#include "platform/files.h"
#include "platform/process.h"
#include "lib/message.h"
#include "replica/fixture.h"
#include "replica/staking.h"
#include "support/keys.h"

namespace veloran::app {
namespace {

using json::Object;
using json::Value;
using testing::read_json;
using testing::Running;
using testing::set_modified;

using namespace std::chrono_literals;

// The validator's address, which is not the owner's: profiles hold a key for each.
const std::string& own(const replica::Node& node) { return node.profile.identity->address(); }
// The wallet status lies in the profile folder, while the general status below lies at the top of
// the data folder.
std::string wallet_file(const Running& run) { return run.node->profile.dir + "/wallet-status.json"; }
std::string status_file(const Running& run) { return run.installation.data + "/status.json"; }

// Runs one tick that must succeed and returns what it printed. The stop flag is compared only when
// there is a result to read.
std::string captured_tick(Running& run, bool expected_stop = false) {
  ::testing::internal::CaptureStdout();
  const Result<bool> stop = run.tick();
  // Capturing ends before the expectations, because googletest prints its failures to standard
  // output and they would vanish into the captured text.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(stop.ok()) << stop.error().render();
  if (stop.ok()) {
    EXPECT_EQ(*stop, expected_stop);
  }
  return out;
}

// Names in the folder that begin with ".": the temporary files of the status writes.
std::vector<std::string> hidden(const std::string& folder) {
  // The iterator leaves out "." and "..", so a clean folder gives an empty list.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

// Follows the update interval on the simulated clock: due at the first call, not due at 2999 ms,
// due again at 3000 ms.
TEST(ClientStatus, FilesAndLineOnTheFirstCallThenEveryThreeSeconds) {
  Running run;
  replica::Node& node = *run.node;
  EXPECT_EQ(captured_tick(run), "В составе · блок 0 · связей 0 · на общей вершине 0 · голос COMMIT 0\n");
  // The whole object is compared, so an added or missing field fails too. The code is null because
  // the node has no session with the gateway.
  EXPECT_EQ(read_json(wallet_file(run)), Value(Object{{"chain", replica::testing::chain()},
                                                      {"code", nullptr},
                                                      {"height", 0},
                                                      {"id", own(node)},
                                                      {"peers", 0},
                                                      {"pid", platform::process_id()},
                                                      {"role", "active"},
                                                      {"synced", 0},
                                                      {"timestamp", run.now()},
                                                      {"wallet_mode", false}}));
  // The clock has not moved since the tick, so the node's status computed now must equal the one
  // written.
  EXPECT_EQ(read_json(status_file(run)), node.local_status());
  // The wallet status holds the pairing code: only this user may read it.
  EXPECT_EQ(platform::file_status(wallet_file(run)).value().mode, 0600u);
  EXPECT_EQ(platform::file_status(node.profile.dir).value().mode, 0700u);
  EXPECT_EQ(platform::file_status(status_file(run)).value().mode, 0600u);
  // No temporary file may be left beside the finished ones.
  EXPECT_TRUE(hidden(node.profile.dir).empty());
  EXPECT_TRUE(hidden(run.installation.data).empty());

  // Nothing until three seconds have passed.
  run.ready_peer(1);
  // With both files deleted, their mere existence shows whether a later tick wrote them.
  ASSERT_TRUE(platform::remove_file(wallet_file(run)).ok());
  ASSERT_TRUE(platform::remove_file(status_file(run)).ok());
  run.advance(2999ms);
  EXPECT_EQ(captured_tick(run), "");
  EXPECT_FALSE(platform::exists(wallet_file(run)).value());
  EXPECT_FALSE(platform::exists(status_file(run)).value());

  // A block later: the height, the ready peer, and this node's last commit vote.
  replica::testing::commit(node, replica::testing::certified(node.state, Object{}, node.state.time + 1));
  // The peer's earlier announcement was for height 0. It has to announce the new tip to be counted
  // at the common head again; it remains one connection.
  run.ready_peer(1);
  // Completes the interval: 2999 ms and 1 ms make the three seconds.
  run.advance(1ms);
  EXPECT_EQ(captured_tick(run), "В составе · блок 1 · связей 1 · на общей вершине 1 · голос COMMIT 1\n");
  const Value wallet = read_json(wallet_file(run));
  EXPECT_EQ(*wallet.find("height"), Value(1));
  EXPECT_EQ(*wallet.find("peers"), Value(1));
  EXPECT_EQ(*wallet.find("synced"), Value(1));
  EXPECT_EQ(read_json(status_file(run)), node.local_status());
}

// The role depends on the ledger: a profile outside the founders is an observer, and the same kind
// of profile becomes pending once its address is among the candidates.
TEST(ClientStatus, ObserverAndPendingRoles) {
  Running observer({}, 0);
  EXPECT_EQ(captured_tick(observer), "Наблюдатель · блок 0 · связей 0 · на общей вершине 0 · голос COMMIT 0\n");
  EXPECT_EQ(*read_json(wallet_file(observer)).find("role"), Value("observer"));
  // The field is absent for an observer, not null.
  EXPECT_EQ(read_json(status_file(observer)).find("pending"), nullptr);

  Running pending({}, 1);
  replica::Node& node = *pending.node;
  // Filed under this node's own validator address, which is how the client recognises the deposit
  // as its own.
  node.state.candidates.insert(own(node), protocol::admission::Candidate{
                                              .key = veloran::testing::key_text(replica::testing::other_identity(1)),
                                              .owner = node.profile.owner->address(),
                                              .stake = 100000000000,
                                              .deposit = 1});
  EXPECT_EQ(captured_tick(pending),
            "Залог принят, ожидаю активации · блок 0 · связей 0 · на общей вершине 0 · голос COMMIT 0\n");
  EXPECT_EQ(*read_json(wallet_file(pending)).find("role"), Value("pending"));
  // The file is the node's status plus one field that the client adds, the admission entry from
  // the ledger.
  Value expected = node.local_status();
  expected.as_object()->set("pending", *node.state.admission_entry(own(node)));
  EXPECT_EQ(read_json(status_file(pending)), expected);
}

// A validator beyond the founders at "ZT-mesh-v10", synced with the network's gateway
// (the first founder): the node may offer wallet pairing codes.
void make_pairable(Running& run) {
  replica::Node& node = *run.node;
  // Each upgrade record goes into a block of its own, which leaves the node at height 8, the
  // number in the status lines below.
  for (const Value& record : replica::testing::upgrades(8)) replica::testing::commit(node, record);
  const std::string& gateway = run.client->gateway;
  run.hub.probe(gateway);
  // The gateway repeats the node's own head. This has to come after the commits, or it would
  // announce an outdated one.
  ASSERT_TRUE(node.receive(gateway, node.head()).ok());
}

std::string code_line(const std::string& code) {
  return "Код привязки для вкладки «Валидатор» (10 минут, никому не передавайте): " + code + "\n";
}

// Follows one code through its life: issued and shown, kept without being shown again, replaced
// after its lifetime, and withdrawn when the gateway is gone. The file carries the current code
// throughout, while the console prints it at most once.
TEST(ClientPairing, CodeInTheWalletStatusAndOnceOnATerminal) {
  Running run({}, 0);
  make_pairable(run);
  // The vote stays at 0 although eight blocks exist, since an observer casts none.
  const std::string line = "Наблюдатель · блок 8 · связей 1 · на общей вершине 1 · голос COMMIT 0\n";
  // Captured output is no terminal, so the test has to set the flag itself, and before the tick.
  run.client->console = true;
  const std::string out = captured_tick(run);
  const Value code = *read_json(wallet_file(run)).find("code");
  ASSERT_TRUE(code.is_string());
  const std::string first = *code.as_string();
  // A code starts with the first 16 characters of the node's address.
  EXPECT_EQ(first.substr(0, 16), own(*run.node).substr(0, 16));
  // The status line comes first, the code line directly after it.
  EXPECT_EQ(out, line + code_line(first));
  // The client remembers a digest of the shown code, not the code itself. The digest is what tells
  // a new code from one already handled.
  EXPECT_EQ(run.client->shown_code, digest("pair", Value(first)));

  // The same code is not shown again.
  run.advance(3s);
  EXPECT_EQ(captured_tick(run), line);
  EXPECT_EQ(*read_json(wallet_file(run)).find("code"), Value(first));

  // Output that is no terminal never shows a code, yet the new one counts as handled.
  run.client->console = false;
  // The first code was issued three seconds before this step, so a full lifetime more puts it past
  // its end and the tick has to obtain another.
  run.advance(replica::staking::code_lifetime);
  EXPECT_EQ(captured_tick(run), line);
  const Value second = *read_json(wallet_file(run)).find("code");
  ASSERT_TRUE(second.is_string());
  EXPECT_NE(second, Value(first));
  // The digest moves on without anything printed. Turning the terminal flag on later would
  // therefore not bring this code up.
  EXPECT_EQ(run.client->shown_code, digest("pair", second));

  // Without its gateway the node offers no code: nothing is handled any more.
  run.hub.remove(run.client->gateway);
  run.advance(3s);
  EXPECT_EQ(captured_tick(run), "Наблюдатель · блок 8 · связей 0 · на общей вершине 0 · голос COMMIT 0\n");
  EXPECT_EQ(*read_json(wallet_file(run)).find("code"), Value());
  // The remembered digest is cleared together with the code in the file.
  EXPECT_FALSE(run.client->shown_code);
}

TEST(ClientPairing, NoCodeAskedForWhileAnOwnerOperationRunsNorShownInWalletMode) {
  Running operating({"--withdraw"}, 0);
  make_pairable(operating);
  // With the terminal flag on and the gateway synced, the running owner operation is the one
  // reason left for the missing code.
  operating.client->console = true;
  // The withdrawal is refused at once, after the update ran.
  ::testing::internal::CaptureStdout();
  // This tick must fail, which captured_tick does not allow, so the output is captured by hand.
  // The status line and the file show that the update ran before the refusal.
  EXPECT_FALSE(operating.tick().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Наблюдатель · блок 8 · связей 1 · на общей вершине 1 · голос COMMIT 0\n");
  EXPECT_EQ(*read_json(wallet_file(operating)).find("code"), Value());
  // Tells a code that was never issued from one that was issued and merely left out of the file.
  EXPECT_FALSE(operating.node->pairing.issued) << "never requested";

  Running wallet({"--wallet-mode"}, 0);
  make_pairable(wallet);
  wallet.client->console = true;
  // Even with the terminal flag set, wallet mode prints neither the status line nor the code.
  EXPECT_EQ(captured_tick(wallet), "");
  EXPECT_TRUE(read_json(wallet_file(wallet)).find("code")->is_string()) << "the wallet reads it from the file";
}

TEST(ClientStatus, WalletModeWritesBothFilesAndPrintsNothing) {
  Running run({"--wallet-mode"});
  EXPECT_EQ(captured_tick(run), "");
  EXPECT_EQ(*read_json(wallet_file(run)).find("wallet_mode"), Value(true));
  // Wallet mode silences the console only; the general status file is still written in full.
  EXPECT_EQ(read_json(status_file(run)), run.node->local_status());
}

// Each row places one file and makes a single tick. The three stop files follow different rules:
// STOP counts by modification time alone, the wallet's file by exact content and type in wallet
// mode, and stop.request by content, age and the --server argument.
TEST(ClientStatus, StopFiles) {
  // Whether the file is still there after the tick. The wallet's file is removed once it has been
  // obeyed; STOP and stop.request stay.
  enum class After { kept, gone };
  // The name ends in the process number, so a request is meant for one running client.
  const auto wallet_stop = [](const Running& run) {
    return run.node->profile.dir + "/wallet-stop-" + std::to_string(platform::process_id());
  };
  const auto stop_request = [](const Running& run) { return run.installation.install + "/stop.request"; };
  const auto data_stop = [](const Running& run) { return run.installation.data + "/STOP"; };
  // Builds a preparation step. The step runs long after this call returns, so it holds copies of
  // the path and time functions.
  const auto file = [](std::function<std::string(const Running&)> where, std::string content,
                       std::function<std::uint64_t(const Running&)> modified) {
    return [=](Running& run) {
      ASSERT_TRUE(platform::create_new(where(run), content).ok());
      // Creating the file stamps it with the machine's real time. The client lives on simulated
      // time, so the stamp is replaced afterwards.
      set_modified(where(run), modified(run));
    };
  };
  // The boundary is inclusive: a file from the very second of the start counts, one from a second
  // earlier is a leftover.
  const auto at_start = [](const Running& run) { return run.client->started; };
  const auto before_start = [](const Running& run) { return run.client->started - 1; };
  const auto now = [](const Running& run) { return run.now(); };
  const auto ago = [](std::uint64_t seconds) {
    return [seconds](const Running& run) { return run.now() - seconds; };
  };
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    // The 200 s rows need this for the age limit to decide alone. A file 180 s old then dates from
    // 20 s after the start and one 181 s old from 19 s after it, so neither is refused as older
    // than the start.
    std::chrono::seconds wait;  // after the start, before the file is made
    std::function<void(Running&)> prepare;
    std::function<std::string(const Running&)> path;
    bool stops;
    After after;
  } rows[] = {
      {"STOP older than the start", {}, 0s, file(data_stop, "", before_start), data_stop, false, After::kept},
      {"STOP touched at the start", {}, 0s, file(data_stop, "", at_start), data_stop, true, After::kept},
      {"STOP of any content and type: a folder", {}, 0s,
       [&](Running& run) {
         // No content is read from STOP, so a folder with a fresh time stops the client as well.
         ASSERT_TRUE(platform::create_directory(data_stop(run), false).ok());
         set_modified(data_stop(run), now(run));
       },
       data_stop, true, After::kept},
      {"STOP as a link to a fresh file", {}, 0s,
       [&](Running& run) {
         const std::string target = run.installation.root.file("target");
         ASSERT_TRUE(platform::create_new(target, "").ok());
         // The time is set on the target, because STOP is judged by what the link leads to.
         set_modified(target, now(run));
         std::filesystem::create_symlink(target, data_stop(run));
       },
       data_stop, true, After::kept},
      {"wallet stop file", {"--wallet-mode"}, 0s, file(wallet_stop, "STOP", now), wallet_stop, true, After::gone},
      {"wallet stop file holding a line break", {"--wallet-mode"}, 0s, file(wallet_stop, "STOP\n", now), wallet_stop,
       false, After::kept},
      {"wallet stop file in lower case", {"--wallet-mode"}, 0s, file(wallet_stop, "stop", now), wallet_stop, false,
       After::kept},
      {"wallet stop folder", {"--wallet-mode"}, 0s,
       [&](Running& run) { ASSERT_TRUE(platform::create_directory(wallet_stop(run), false).ok()); }, wallet_stop,
       false, After::kept},
      {"wallet stop link to a STOP file", {"--wallet-mode"}, 0s,
       [&](Running& run) {
         // The target holds exactly the accepted text, so the link itself is what makes the client
         // ignore it.
         const std::string target = run.installation.root.file("target");
         ASSERT_TRUE(platform::create_new(target, "STOP").ok());
         std::filesystem::create_symlink(target, wallet_stop(run));
       },
       wallet_stop, false, After::kept},
      {"wallet stop file outside wallet mode", {}, 0s, file(wallet_stop, "STOP", now), wallet_stop, false,
       After::kept},
      {"stop.request of a service", {"--server"}, 0s, file(stop_request, "STOP", now), stop_request, true,
       After::kept},
      {"stop.request from before the start", {"--server"}, 0s, file(stop_request, "STOP", before_start),
       stop_request, false, After::kept},
      {"stop.request from the future", {"--server"}, 0s,
       file(stop_request, "STOP", [](const Running& run) { return run.now() + 1; }), stop_request, false,
       After::kept},
      {"stop.request 180 s old", {"--server"}, 200s, file(stop_request, "STOP", ago(180)), stop_request, true,
       After::kept},
      {"stop.request 181 s old", {"--server"}, 200s, file(stop_request, "STOP", ago(181)), stop_request, false,
       After::kept},
      {"stop.request in lower case", {"--server"}, 0s, file(stop_request, "stop", now), stop_request, false,
       After::kept},
      {"stop.request without --server", {}, 0s, file(stop_request, "STOP", now), stop_request, false, After::kept},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new installation for each row, so no stop file or status file carries over.
    Running run(row.arguments);
    // Time moves before the file is made, since the preparation reads the present time for its
    // stamp.
    run.advance(row.wait);
    row.prepare(run);
    // This is the client's first tick, when a status update is due in any case. A missing wallet
    // status afterwards therefore means that the stop was noticed first.
    const Result<bool> stop = run.tick();
    ASSERT_TRUE(stop.ok()) << stop.error().render();
    EXPECT_EQ(*stop, row.stops);
    EXPECT_EQ(platform::exists(row.path(run)).value(), row.after == After::kept);
    // A stop ends the update before anything is written.
    EXPECT_EQ(platform::exists(wallet_file(run)).value(), !row.stops);
  }
}

}  // namespace
}  // namespace veloran::app
