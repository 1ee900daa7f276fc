// Several validators' nodes in one process on one simulated clock: each with its own
// directory, journal and independently built state, exchanging messages through an
// event queue ordered by (time, sequence) whose delays, losses, duplicates and
// partitions come from one seeded generator. The same seed gives the same run.
//
// While it runs, the network checks the laws every run must keep: no key signs two
// different messages for one slot, and no two nodes commit different blocks at one
// height. A node whose step fails as a stopped node would (poisoned engine, storage
// error, armed crash point) is restarted from its directory; any other failure is a
// violation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lib/clock.h"
#include "protocol/generation.h"
#include "simulation/node.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace veloran::simulation {

struct Faults {
  std::chrono::milliseconds min_delay{1};
  std::chrono::milliseconds max_delay{20};
  std::uint32_t loss = 0;        // deliveries lost, per million
  std::uint32_t duplicates = 0;  // deliveries made twice, per million
};

struct Options {
  std::uint64_t seed = 0;
  std::size_t nodes = 4;
  protocol::Generation generation = protocol::Generation::v10;
  std::chrono::milliseconds timeout{3000};
  Faults faults;
};

class Network {
 public:
  // Builds the nodes (stops the process if that fails: no test could run).
  explicit Network(const Options& options);
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Runs events until `done` holds (checked after every event) or `limit` of simulated
  // time has passed (the clock then stands at the limit); true when done.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Until every node has committed `height`.
  bool run_to_height(std::uint64_t height, std::chrono::milliseconds limit);

  // From now on messages pass only between nodes of one group; a node in no group is
  // cut off. heal() lets everything pass again.
  void partition(const std::vector<std::vector<std::size_t>>& groups);
  void heal();
  // From now on a message also needs `pass` (sender, receiver, message) to be true;
  // nullptr lets everything through again.
  void filter(std::function<bool(std::size_t, std::size_t, const json::Value&)> pass) { pass_ = std::move(pass); }
  // Stops node i as a crash would and reconnects it: its engine is rebuilt from its
  // directory by its next step.
  void crash(std::size_t i);

  std::size_t size() const { return nodes_.size(); }
  Node& node(std::size_t i) { return *nodes_[i]; }
  std::uint64_t lowest_height() const;
  std::uint64_t seed() const { return seed_; }
  const Clock& clock() const { return clock_; }
  std::size_t restarts() const { return restarts_; }
  // Broken laws and unexpected step failures, in the order seen.
  const std::vector<std::string>& violations() const { return violations_; }
  // Seed, restarts and violations in one text, for failure messages.
  std::string report() const;

 private:
  struct Event {
    Instant at;
    std::uint64_t sequence = 0;
    std::size_t node = 0;
    bool step = false;         // else a delivery
    std::size_t from = 0;      // deliveries only
    Packet packet;             // null: a fresh session with `from`
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return std::tie(a.at, a.sequence) > std::tie(b.at, b.sequence);
    }
  };

  Event step_of(std::size_t node, std::chrono::milliseconds after) const;
  void schedule(Event event);
  void send(std::size_t from, std::size_t to, Packet packet);
  void run_event(const Event& event);
  void check_signed(std::size_t node, std::uint64_t height, const json::Value& message);
  Status check_committed(std::size_t node, const Committed& committed);
  bool connected(std::size_t a, std::size_t b) const;

  std::uint64_t seed_;
  Faults faults_;
  testing::Random random_;
  SimulatedClock time_;
  Clock clock_;
  std::vector<std::unique_ptr<testing::TempDir>> directories_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<Event> queue_;  // a heap ordered by Later
  std::uint64_t sequence_ = 0;
  std::vector<int> groups_;   // group of each node; -1: cut off
  std::function<bool(std::size_t, std::size_t, const json::Value&)> pass_;
  std::map<std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>, std::string> signed_;
  std::map<std::uint64_t, std::string> committed_;
  std::set<std::size_t> stopped_;
  std::size_t restarts_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace veloran::simulation
