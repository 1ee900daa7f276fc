// The kill campaign's child: the four nodes of a campaign folder (simulation/campaign.h)
// in one process on the system's clocks, each stepped by a thread of its own (so that
// they sign side by side), each message put straight into its receiver's inbox. The
// test kills it with SIGKILL at random moments and starts it again.
//
// Usage: consensus_crash_child <campaign folder> <log file> <target height> [<seconds>]
//
// With <seconds>, the nodes' wall clock runs that far ahead of the system's: a run that
// stands in for one after the network waited out a stalled round (a round can stall
// for good when a crash left several nodes' timeouts of it written but never signed;
// the recovery window that opens 1920 s after the last block moves everyone on).
//
// Every own signed message is logged as it leaves its node, and every commit once its
// record is stored, each line with one write(2) to the log, which lies outside this
// process and survives it:
//   sign <node> <height> <round> <kind> <digest of the message without its signature>
//   commit <node> <height> <round> <value>
// With a target height above 0 the child exits with 0 once every node has committed it;
// otherwise it runs until it is killed. Any failure exits with 3.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "consensus/messages.h"
#include "lib/clock.h"
#include "lib/hash.h"
#include "lib/json/canonical.h"
#include "simulation/campaign.h"
#include "simulation/node.h"

namespace {

using namespace veloran;
namespace campaign = simulation::campaign;

// Ends at once, from any thread, without running exit-time clean-up under the others.
[[noreturn]] void stop(const std::string& what) {
  std::fprintf(stderr, "crash child: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(3);
}

void log_line(int log, const std::string& line) {
  if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) stop("log write");
}

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  if (argc != 4 && argc != 5) {
    stop("usage: consensus_crash_child <campaign folder> <log file> <target height> [<seconds>]");
  }
  const std::string folder = argv[1];
  const std::uint64_t target = std::stoull(argv[3]);
  const int log = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) stop("cannot open the log");

  Result<campaign::Setup> setup = campaign::load(folder);
  if (!setup.ok()) stop("load: " + setup.error().message());
  std::vector<std::string> addresses;
  for (const crypto::SharedKey& key : setup->validators) addresses.push_back(key->address());

  // The shifted clock follows the system's steady clock from a later wall time.
  const std::uint64_t ahead = argc == 5 ? std::stoull(argv[4]) : 0;
  SimulatedClock shifted(Clock::system().now() + ahead);
  const Clock clock = ahead == 0 ? Clock::system() : shifted.clock();
  std::atomic<bool> finished = false;
  std::thread follower([&shifted, &finished, ahead] {
    for (auto last = std::chrono::steady_clock::now(); ahead > 0 && !finished.load();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto now = std::chrono::steady_clock::now();
      shifted.advance(now - last);
      last = now;
    }
  });
  std::vector<sqlite::Database> ledgers;
  std::vector<std::unique_ptr<simulation::Node>> nodes;
  for (std::size_t i = 0; i < campaign::nodes; ++i) {
    Result<sqlite::Database> ledger = campaign::open_ledger(folder, i);
    if (!ledger.ok()) stop("ledger: " + ledger.error().message());
    ledgers.push_back(std::move(ledger).value());
    Result<std::vector<json::Value>> records = campaign::records(ledgers.back());
    if (!records.ok()) stop("records: " + records.error().message());
    Result<protocol::State> state = campaign::replay(setup->genesis, *records, clock.now());
    if (!state.ok()) stop("replay: " + state.error().message());

    simulation::Hooks hooks;
    hooks.send = [&nodes, i](std::size_t to, simulation::Packet packet) { nodes[to]->deliver(i, std::move(packet)); };
    hooks.signed_message = [log, i](std::uint64_t height, const json::Value& message) {
      json::Value bare = message;
      bare.as_object()->erase("signature");
      log_line(log, "sign " + std::to_string(i) + " " + std::to_string(height) + " " +
                        std::to_string(consensus::member(message, "round").as_u64().value_or(0)) + " " +
                        *consensus::member(message, "kind").as_string() + " " + sha3_512_hex(canonical(bare)) + "\n");
    };
    hooks.committing = [&ledgers, log, i](const simulation::Committed& committed, const json::Value& record) -> Status {
      VL_TRY(campaign::store(ledgers[i], committed.height, record));
      log_line(log, "commit " + std::to_string(i) + " " + std::to_string(committed.height) + " " +
                        std::to_string(committed.round) + " " + committed.value + "\n");
      return {};
    };
    nodes.push_back(std::make_unique<simulation::Node>(i, addresses, campaign::node_directory(folder, i),
                                                       setup->validators[i], std::move(state).value(),
                                                       std::move(records).value(), campaign::round_timeout, clock,
                                                       std::move(hooks), i));
  }

  // Every node keeps stepping until all have reached the target: a node that stopped
  // early could leave another without the votes or blocks it still needs.
  std::atomic<std::size_t> arrived = 0;
  std::vector<std::thread> steppers;
  for (const auto& node : nodes) {
    steppers.emplace_back([&node, &arrived, target] {
      bool counted = false;
      while (target == 0 || arrived.load() < campaign::nodes) {
        if (Status stepped = node->step(); !stepped.ok()) {
          stop("node " + std::to_string(node->index()) + ": " + stepped.error().message());
        }
        if (!counted && target > 0 && node->state().height >= target) {
          counted = true;
          ++arrived;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (std::thread& stepper : steppers) stepper.join();
  finished = true;
  follower.join();
  return 0;
}
