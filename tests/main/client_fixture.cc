/*
 * Builds on disk what a client-mode node needs and starts one there, so that a test owns its
 * folders and its time. An Installation writes the network's bundle; a Running adds a node
 * profile, lets Client::connect find it through the parsed arguments, and opens the node on the
 * profile that connect returns. Client and node are given the same clock and settings, and a test
 * drives them by hand with tick and advance. A setup step that fails aborts the process, since a
 * constructor has no result to report.
 */
#include "main/client_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <variant>

#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "platform/files.h"
#include "support/private_home.h"

namespace veloran::app::testing {

namespace {

[[noreturn]] void stop(const std::string& what) {
  std::fprintf(stderr, "client fixture: %s\n", what.c_str());
  std::abort();
}

void must(const Status& status, const std::string& what) {
  if (!status.ok()) stop(what + ": " + status.error().render());
}

}  // namespace

Args parsed(const std::vector<std::string>& arguments) {
  auto result = parse_args(arguments);
  if (const ParseExit* exit = std::get_if<ParseExit>(&result)) stop("arguments: " + exit->err);
  return std::get<Args>(std::move(result));
}

Installation::Installation() : install(root.file("install")), data(root.file("data")) {
  // Key stores are protected under a master key in the user's configuration folder.
  (void)veloran::testing::private_home();
  // The folder has to exist before the two writes below. The data folder is not made here but in
  // Running, together with the network folder.
  must(platform::create_directory(install, false), "install folder");
  write("network.id", replica::testing::chain() + "\n");
  write("network.public", canonical(replica::testing::genesis()));
}

void Installation::write(std::string_view name, std::string_view content) const {
  must(platform::create_new(install + "/" + std::string(name), content), "install file");
}

std::string Installation::node_dir() const {
  // Data folder, then the first 24 characters of the chain identifier, then the profile number 1.
  return data + "/Fernhold/" + replica::testing::chain().substr(0, 24) + "/1";
}

std::vector<std::string> Installation::with_data(std::vector<std::string> more) const {
  std::vector<std::string> arguments{"--data", data};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

Running::Running(std::vector<std::string> arguments, std::optional<std::size_t> other)
    : settings(replica::testing::test_settings()) {
  const std::string dir = installation.node_dir();
  // Only the parent is made here; the last part of the path is left to make_profile.
  must(platform::create_directory(std::filesystem::path(dir).parent_path().string(), true), "network folder");
  const std::size_t owner = other ? replica::testing::other_owner(*other) : replica::testing::founder_owner(0);
  const std::size_t identity =
      other ? replica::testing::other_identity(*other) : replica::testing::founder_identity(0);
  // The profile has to be in place before connect, which looks for it under the data folder named
  // by the arguments.
  replica::testing::make_profile(dir, owner, identity);
  Result<Connection> connected =
      Client::connect(installation.install, parsed(installation.with_data(std::move(arguments))), settings,
                      time.clock());
  if (!connected.ok()) stop("connect: " + connected.error().render());
  Result<replica::Node> opened =
      replica::Node::open(std::move(connected->profile), settings, time.clock(), hub.connect());
  if (!opened.ok()) stop("node: " + opened.error().render());
  // The node takes the profile and the client keeps the rest of the connection, so both are moved
  // out of `connected` separately.
  node.emplace(*std::move(opened));
  client.emplace(std::move(connected->client));
}

std::string Running::ready_peer(std::size_t founder) {
  const std::string& id = replica::testing::address(replica::testing::founder_identity(founder));
  hub.probe(id);
  // The peer claims exactly the node's present height and tip. After another block the claim is
  // out of date, and a test calls this again to have the peer counted at the common head.
  must(node->receive(id, json::Object{{"head", node->state.height}, {"tip", node->state.tip}}), "head");
  return id;
}

json::Value read_json(const std::string& path) {
  Result<std::string> bytes = platform::read_file(path, 1 << 20);
  if (!bytes.ok()) stop("read " + path + ": " + bytes.error().render());
  Result<json::Value> value = veloran::loads(*bytes, 1 << 20);
  if (!value.ok()) stop("parse " + path + ": " + value.error().render());
  return *std::move(value);
}

void set_modified(const std::string& path, std::uint64_t second) {
  // Access and modification time both get the whole second, with no nanoseconds, so comparisons at
  // the exact second are repeatable.
  const struct timespec times[2] = {{static_cast<time_t>(second), 0}, {static_cast<time_t>(second), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) stop("utimensat " + path);
}

}  // namespace veloran::app::testing
