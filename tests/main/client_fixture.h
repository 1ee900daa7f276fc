// An installation of the replica tests' network (its bundle in an install folder, a data
// folder beside it) and a client-mode node running on it: the profile in the place
// where the client looks, the node on a simulated clock and the in-process hub.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "lib/json/value.h"
#include "main/args.h"
#include "main/client.h"
#include "replica/fixture.h"
#include "replica/hub.h"
#include "replica/node.h"
#include "support/temp_dir.h"

namespace veloran::app::testing {

// The parsed command line; the test stops when it does not parse.
Args parsed(const std::vector<std::string>& arguments);

struct Installation {
  Installation();

  // Writes `content` into the install folder's file `name` (which must not exist).
  void write(std::string_view name, std::string_view content) const;
  // Where the client keeps the node profile of the network under `data`.
  std::string node_dir() const;
  // The arguments that point the client at the data folder, followed by `more`.
  std::vector<std::string> with_data(std::vector<std::string> more = {}) const;

  veloran::testing::TempDir root;
  std::string install;
  std::string data;
};

// A node in client mode on founder `founder`'s profile, or on the keys of the member
// beyond the founders `other` when given (an observer). Nothing ticks on its own.
struct Running {
  explicit Running(std::vector<std::string> arguments = {}, std::optional<std::size_t> other = std::nullopt);
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  Result<bool> tick() { return client->tick(*node); }
  // Opens a session with founder i's stand-in and lets it announce the node's head, so
  // that it counts among the ready peers. Returns its identifier.
  std::string ready_peer(std::size_t founder);
  void advance(std::chrono::nanoseconds step) { time.advance(step); }
  std::uint64_t now() const { return time.clock().now(); }

  Installation installation;
  SimulatedClock time{replica::testing::genesis_time + 100};
  replica::testing::Hub hub;
  replica::Settings settings;
  std::optional<replica::Node> node;
  std::optional<Client> client;
};

// The file's JSON, read with the strict reader; the test stops when that fails.
json::Value read_json(const std::string& path);

// Sets the file's modification time (links followed) to the Unix second.
void set_modified(const std::string& path, std::uint64_t second);

}  // namespace veloran::app::testing
