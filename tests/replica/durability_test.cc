// What survives a commit or an admission that is cut short: a crash at each durable
// step (in a child process that stops there), a COMMIT another connection refuses, and
// a commit line nobody reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "consensus/journal/journal.h"
#include "lib/json/canonical.h"
#include "lib/crash_point.h"
#include "replica/fixture.h"
#include "replica/ledger.h"
#include "support/outcome.h"

namespace veloran::replica {
namespace {

using json::Value;
using testing::claim;
using testing::Single;
using testing::transfer;
using veloran::testing::TempDir;

constexpr std::size_t payer = 50;
constexpr std::size_t payer2 = 52;
constexpr std::size_t payee = 60;

auto rebuilt(const Node& node) {
  return std::make_tuple(node.state, testing::pool_entries(node), node.index.last_votes, node.index.last_signers,
                         node.index.follow_up, node.index.light.history, node.index.light.payments);
}

// A node at height 2 (two grants) with three pooled transfers, the second of which
// the next block (`record`, carrying the first) makes invalid; closed.
struct Ledger {
  Ledger() {
    Single single;
    for (const Value& record : testing::chain_of({claim(payer), claim(payer2)})) testing::commit(*single.node, record);
    for (const Value& operation : {first, rival, other}) EXPECT_TRUE(single.node->enqueue(operation).ok());
    record = testing::certified(single.node->state, first, single.node->state.time + 1);
    single.node.reset();
    std::filesystem::copy(single.dir, dir(), std::filesystem::copy_options::recursive);
  }

  // A copy of the ledger's profile directory.
  std::string copy(const std::string& name) const {
    const std::string to = root.file(name);
    std::filesystem::copy(dir(), to, std::filesystem::copy_options::recursive);
    return to;
  }
  std::string dir() const { return root.file("base"); }

  TempDir root;
  const Value first = transfer(payer, payee, 1000, 1);
  const Value rival = transfer(payer, 62, 1000, 1);
  const Value other = transfer(payer2, payee, 1000, 1);
  Value record;
};

// The node opened on `dir`, with its own clock and hub.
struct Opened {
  explicit Opened(const std::string& dir) : node(*testing::open_node(dir, testing::test_settings(), time.clock(), hub)) {}
  SimulatedClock time{testing::genesis_time + 100};
  testing::Hub hub;
  Node node;
};

// The committed height the round journal's checkpoint was written for.
std::uint64_t journal_height(const std::string& dir) {
  consensus::journal::Journal journal = *consensus::journal::Journal::open(dir + "/rounds.sqlite", false);
  return *journal.read(false)->find("height")->as_u64();
}

// Starts the child program (tests/crash/replica.cc) on the profile `dir` to `action`
// ("commit" or "enqueue") the value, armed to stop at the first hit of `point` unless it
// is empty, with its standard output on `out` when given. Started by exec: a forked
// copy of this process would carry the worker pool's threads in whatever state they were.
pid_t start_child(const std::string& point, const std::string& action, const std::string& dir, const Value& value,
                  int out = -1) {
  const std::string file = dir + ".json";
  std::ofstream(file) << canonical(value);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("VELORAN_CRASH_")) continue;
    environment.emplace_back(*entry);
  }
  if (!point.empty()) environment.push_back("VELORAN_CRASH_POINT=" + point);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string program = VELORAN_REPLICA_CHILD;
  std::vector<std::string> arguments = {program, dir, action, file};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return child;
}

// The exit status of the child, or -1 when a signal ended it.
int wait_child(pid_t child) {
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CommitCrash, EachStepRestartsOnOneSideOfTheBlock) {
  const Ledger ledger;
  const auto before = rebuilt(Opened(ledger.copy("before")).node);
  std::tuple after = before;
  {
    Opened reference(ledger.copy("after"));
    testing::commit(reference.node, ledger.record);
    after = rebuilt(reference.node);
    ASSERT_EQ(std::get<1>(after).size(), 1u) << "the rival was pruned, the other transfer stays";
  }
  struct Row {
    std::string point;
    bool durable;
    std::uint64_t journal;  // the height of the checkpoint the crash leaves
  };
  const std::vector<Row> rows = {{"commit.insert", false, 2}, {"commit.prune", false, 2}, {"commit.durable", true, 2},
                                 {"commit.advance", true, 3}, {"commit.track", true, 3}};
  for (const Row& row : rows) {
    const std::string dir = ledger.copy(row.point);
    const int status = wait_child(start_child(row.point, "commit", dir, ledger.record));
    ASSERT_EQ(status, crash_points::crash_exit_status) << row.point << ": the point was not reached";
    EXPECT_EQ(journal_height(dir), row.journal) << row.point;
    Opened restarted(dir);
    EXPECT_EQ(rebuilt(restarted.node), row.durable ? after : before) << row.point;
    EXPECT_EQ(testing::pool_entries(restarted.node), testing::pool_rows(restarted.node.ledger)) << row.point;
    // The round engine follows the ledger, on a fresh checkpoint when its journal was
    // left one height behind ("commit.durable").
    EXPECT_EQ(restarted.node.consensus.state().height, restarted.node.state.height) << row.point;
    EXPECT_EQ(restarted.node.consensus.round(), 0u) << row.point;
  }
}

TEST(EnqueueCrash, TheStoredOperationComesBackInItsPlace) {
  const Ledger ledger;
  const Value late = transfer(payer, 64, 5, 1);
  for (const std::string point : {"enqueue.pooled", "enqueue.tracked"}) {
    const std::string dir = ledger.copy(point);
    const int status = wait_child(start_child(point, "enqueue", dir, late));
    ASSERT_EQ(status, crash_points::crash_exit_status) << point;
    Opened restarted(dir);
    std::vector<std::string> pooled;
    for (const auto& [tx, operation] : restarted.node.pool) pooled.push_back(tx);
    EXPECT_EQ(pooled, (std::vector<std::string>{transaction_id(ledger.first), transaction_id(ledger.rival),
                                                transaction_id(ledger.other), transaction_id(late)}))
        << point;
    EXPECT_EQ(testing::pool_entries(restarted.node), testing::pool_rows(restarted.node.ledger)) << point;
  }
}

// Another connection's read transaction makes the COMMIT fail: nothing of the block is
// stored, the node refuses to go on, and a restart finds the old height and pool.
TEST(CommitRefused, ByAReaderOfTheLedger) {
  const Ledger ledger;
  const std::string dir = ledger.copy("busy");
  const auto before = rebuilt(Opened(dir).node);
  {
    Opened opened(dir);
    Node& node = opened.node;
    protocol::State next = *node.state.accept(ledger.record, opened.time.clock().now());
    sqlite::Database reader = *sqlite::Database::open(dir + "/ledger.sqlite", "");
    ASSERT_TRUE(reader.execute("BEGIN; SELECT count(*) FROM blocks;").ok());
    const Status committed = node.commit(std::move(next), ledger.record);
    ASSERT_TRUE(reader.execute("ROLLBACK").ok());
    ASSERT_FALSE(committed.ok());
    EXPECT_TRUE(storage_error(committed.error())) << committed.error().message();
    EXPECT_EQ(node.state.height, 2u);
    EXPECT_TRUE(node.ledger.autocommit()) << "rolled back";
    EXPECT_EQ(testing::pool_rows(node.ledger).size(), 3u) << "no pool row deleted";
    EXPECT_EQ(veloran::testing::outcome(read_block(node.ledger, 3, node.state.frame_budget)), "no rows");
    // Failed for good: neither a step nor another commit goes on.
    const Result<bool> step = node.tick();
    ASSERT_FALSE(step.ok());
    EXPECT_EQ(step.error(), committed.error());
    EXPECT_EQ(node.commit(node.state, ledger.record).error(), committed.error());
  }
  EXPECT_EQ(rebuilt(Opened(dir).node), before);
}

// The commit line goes out at once, and a reader that went away costs nothing but the
// line.
TEST(CommitLine, FlushedAsWrittenAndLostQuietlyOnAClosedPipe) {
  const Ledger ledger;
  for (const bool reader_gone : {false, true}) {
    const std::string dir = ledger.copy(reader_gone ? "closed" : "open");
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    if (reader_gone) ::close(pipe_ends[0]);  // before the child exists: nobody ever reads
    if (!reader_gone) ::fcntl(pipe_ends[0], F_SETFD, FD_CLOEXEC);  // the child holds no read end
    const pid_t child = start_child("", "commit", dir, ledger.record, pipe_ends[1]);
    ::close(pipe_ends[1]);
    std::string out;
    if (!reader_gone) {
      char buffer[256];
      for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
      ::close(pipe_ends[0]);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (!reader_gone) {
      EXPECT_EQ(out.substr(0, 33), "ZT-mesh-v2 block=3 round=0 epoch=");
    }
    EXPECT_EQ(Opened(dir).node.state.height, 3u);
  }
}

}  // namespace
}  // namespace veloran::replica
