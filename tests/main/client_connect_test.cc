// Client mode's start: where the profile lives, its first creation, the settings the
// installation's files complete, and the refusals before the node is built.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "main/client.h"
#include "main/client_fixture.h"
#include "main/startup.h"
#include "platform/files.h"
#include "platform/process.h"
#include "replica/fixture.h"
#include "support/outcome.h"
#include "support/scoped_env.h"

namespace veloran::app {
namespace {

using testing::Installation;
using testing::parsed;
using veloran::testing::outcome;

std::uint32_t mode_of(const std::string& path) { return platform::file_status(path).value().mode; }

TEST(Lines, OnlyTrimmedLinesThatAreNeitherEmptyNorComments) {
  const std::string filler(max_configuration - 1, ' ');
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string expected;                // "ok" or the error's reason
    std::vector<std::string> lines;
  } rows[] = {
      {"no file", std::nullopt, "ok", {}},
      {"empty file", "", "ok", {}},
      {"byte-order marks, blanks, comments, surrounding spaces, CRLF",
       "\xEF\xBB\xBF\xEF\xBB\xBF  a:1 \r\n\r\n# comment\n\t b:2\r\n   \n  #indented comment\nc:3",
       "ok",
       {"a:1", "b:2", "c:3"}},
      {"a mark after the start stays", "a\n\xEF\xBB\xBF" "b", "ok", {"a", "\xEF\xBB\xBF" "b"}},
      {"a \"#\" inside a line stays", "a#1\n", "ok", {"a#1"}},
      {"exactly the limit", "x" + filler, "ok", {"x"}},
      {"one byte over the limit", "x" + filler + " ", "configuration", {}},
  };
  for (const auto& row : rows) {
    veloran::testing::TempDir dir;
    const std::string path = dir.file("peers.txt");
    if (row.content) {
      ASSERT_TRUE(platform::create_new(path, *row.content).ok()) << row.name;
    }
    const Result<std::vector<std::string>> found = lines(path);
    EXPECT_EQ(outcome(found), row.expected) << row.name;
    if (found.ok()) {
      EXPECT_EQ(*found, row.lines) << row.name;
    }
  }
}

TEST(ClientConnect, FirstStartCreatesTheProfileLaterStartsOpenIt) {
  const Installation at;
  const Args args = parsed(at.with_data());
  replica::Settings settings = settings_from(args);
  std::optional<Result<Connection>> first(Client::connect(at.install, args, settings));
  ASSERT_TRUE(first->ok()) << (*first).error().render();
  Connection& made = **first;
  EXPECT_EQ(made.profile.dir, platform::real_path(at.node_dir()).value());
  EXPECT_EQ(mode_of(at.node_dir()), 0700u);
  EXPECT_EQ(made.client.data, at.data);
  EXPECT_EQ(made.client.gateway, replica::testing::address(replica::testing::founder_identity(0)))
      << "the first founder's validator";
  EXPECT_FALSE(made.client.operation);
  EXPECT_EQ(made.client.amount, 100000000000u) << "100000 coins when no amount is given";
  EXPECT_FALSE(made.client.stop_request);
  EXPECT_FALSE(made.client.submitted);
  EXPECT_FALSE(made.client.shown_code);
  EXPECT_FALSE(made.client.wallet_mode);
  EXPECT_EQ(made.client.process, platform::process_id());
  const std::string owner = made.profile.owner->address();
  EXPECT_NE(owner, made.profile.identity->address());

  const Result<Connection> second = Client::connect(at.install, args, settings);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "profile already running");
  first.reset();

  // A later start opens the same profile: nothing is generated. A stop file left by an
  // earlier process with this identifier goes, and a folder others may read is closed.
  const std::string stale = at.node_dir() + "/wallet-stop-" + std::to_string(platform::process_id());
  ASSERT_TRUE(platform::create_new(stale, "STOP").ok());
  ASSERT_EQ(::chmod(at.node_dir().c_str(), 0750), 0);
  Result<Connection> again = Client::connect(at.install, args, settings);
  ASSERT_TRUE(again.ok()) << again.error().render();
  EXPECT_EQ(again->profile.owner->address(), owner);
  EXPECT_FALSE(platform::exists(stale).value());
  EXPECT_EQ(mode_of(at.node_dir()), 0700u);
}

// A profile that others may change is refused on every start, not only the first, and
// is left as it was: not even the folder is closed to group and others.
TEST(ClientConnect, AProfileOthersMayChangeIsRefusedAndLeftAsItWas) {
  const Installation at;
  const Args args = parsed(at.with_data());
  replica::Settings settings = settings_from(args);
  ASSERT_TRUE(Client::connect(at.install, args, settings).ok()) << "made on the first start";
  const struct {
    const char* file;  // "" for the node directory
    mode_t mode;
  } rows[] = {{"", 0770}, {"identity.bin", 0666}, {"genesis.json", 0646}};
  for (const auto& row : rows) {
    const std::string path = *row.file == '\0' ? at.node_dir() : at.node_dir() + "/" + row.file;
    ASSERT_EQ(::chmod(at.node_dir().c_str(), 0750), 0);
    ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    const Result<Connection> refused = Client::connect(at.install, args, settings);
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_EQ(refused.error().message(), "directory") << path;
    EXPECT_EQ(mode_of(path), row.mode) << path;
    EXPECT_EQ(mode_of(at.node_dir()), *row.file == '\0' ? row.mode : 0750u) << path;
    ASSERT_EQ(::chmod(path.c_str(), *row.file == '\0' ? 0700 : 0600), 0);
  }
  EXPECT_EQ(outcome(Client::connect(at.install, args, settings)), "ok") << "made private again, it opens";
  EXPECT_EQ(mode_of(at.node_dir()), 0700u);
}

TEST(ClientConnect, SettingsCompletedFromTheInstallation) {
  const Installation at;
  at.write("peers.txt", "\xEF\xBB\xBF# seeds\r\n 198.18.0.2:1 \r\n\r\n198.18.0.3:2\n");
  at.write("advertise.txt", "# this node\n198.18.0.9:5\n");
  const Args args = parsed(at.with_data({"--seed", "198.18.0.1:7"}));
  replica::Settings settings = settings_from(args);
  ASSERT_TRUE(Client::connect(at.install, args, settings).ok());
  EXPECT_EQ(settings.seeds, (std::vector<std::string>{"198.18.0.1:7", "198.18.0.2:1", "198.18.0.3:2"}));
  EXPECT_EQ(settings.advertise, "198.18.0.9:5");
  EXPECT_TRUE(settings.introductions);

  // An empty "no-introductions" counts; an endpoint given on the command line wins, so
  // "advertise.txt" is not even read.
  const Installation quiet;
  quiet.write("no-introductions", "");
  quiet.write("advertise.txt", "198.18.0.4:1\n198.18.0.5:1\n");
  const Args given = parsed(quiet.with_data({"--advertise", "198.18.0.6:1"}));
  replica::Settings quiet_settings = settings_from(given);
  ASSERT_TRUE(Client::connect(quiet.install, given, quiet_settings).ok());
  EXPECT_FALSE(quiet_settings.introductions);
  EXPECT_EQ(quiet_settings.advertise, "198.18.0.6:1");
  EXPECT_TRUE(quiet_settings.seeds.empty());
}

TEST(ClientConnect, RefusalsBeforeTheNodeIsBuilt) {
  using Arguments = std::function<std::vector<std::string>(const Installation&)>;
  const auto data_at = [](std::string (*where)(const Installation&)) -> Arguments {
    return [where](const Installation& at) { return std::vector<std::string>{"--data", where(at)}; };
  };
  const auto with = [](std::vector<std::string> more) -> Arguments {
    return [more](const Installation& at) { return at.with_data(more); };
  };
  const struct {
    const char* name;
    Arguments arguments;
    std::function<void(const Installation&)> prepare;
    std::string expected;
  } rows[] = {
      {"data folder is the installation", data_at([](const Installation& at) { return at.install; }), nullptr,
       "profile must be outside installation"},
      {"data folder inside it", data_at([](const Installation& at) { return at.install + "/profiles"; }), nullptr,
       "profile must be outside installation"},
      {"data folder reached through a link into it",
       data_at([](const Installation& at) { return at.root.file("link") + "/profiles"; }),
       [](const Installation& at) { std::filesystem::create_directory_symlink(at.install, at.root.file("link")); },
       "profile must be outside installation"},
      {"a sibling whose name begins with the installation's",
       data_at([](const Installation& at) { return at.install + "2"; }), nullptr, "ok"},
      {"stake below the minimum", with({"--rejoin", "--amount", "99999"}), nullptr, "minimum 100000"},
      {"negative stake", with({"--rejoin", "--amount=-1"}), nullptr, "amount"},
      {"stake beyond 64 bits in base units", with({"--rejoin", "--amount", "18446744073710"}), nullptr, "amount"},
      {"largest stake, checked even before the profile", with({"--rejoin", "--amount", "18446744073709"}), nullptr,
       "missing identity"},
      {"two advertised endpoints", with({}),
       [](const Installation& at) { at.write("advertise.txt", "198.18.0.4:1\n198.18.0.5:1\n"); }, "advertise"},
      {"oversized peers.txt", with({}),
       [](const Installation& at) { at.write("peers.txt", std::string(max_configuration + 1, 'a')); },
       "configuration"},
      {"owner operation without a profile", with({"--exit"}), nullptr, "missing identity"},
      {"service whose installation requires a profile", with({"--server"}),
       [](const Installation& at) { at.write("profile.required", ""); }, "missing identity"},
      {"service without that requirement", with({"--server"}), nullptr, "ok"},
      {"profile.required looked at only by a service", with({}),
       [](const Installation& at) { at.write("profile.required", ""); }, "ok"},
  };
  for (const auto& row : rows) {
    const Installation at;
    if (row.prepare) row.prepare(at);
    const Args args = parsed(row.arguments(at));
    replica::Settings settings = settings_from(args);
    const Result<Connection> connected = Client::connect(at.install, args, settings);
    EXPECT_EQ(outcome(connected), row.expected) << row.name;
    if (connected.ok() && args.server) {
      EXPECT_EQ(connected->client.stop_request, at.install + "/stop.request");
    }
  }
}

TEST(ClientConnect, DataFolderFromTheEnvironment) {
  const Installation at;
  const Args args = parsed({});
  {
    const veloran::testing::ScopedEnv local("LOCALAPPDATA", at.root.file("local"));
    replica::Settings settings = settings_from(args);
    const Result<Connection> connected = Client::connect(at.install, args, settings);
    ASSERT_TRUE(connected.ok()) << connected.error().render();
    EXPECT_EQ(connected->client.data, at.root.file("local") + "/Veloran");
  }
  // Unset one after the other, each put back when the test ends.
  const veloran::testing::ScopedEnv local("LOCALAPPDATA", "");
  const veloran::testing::ScopedEnv data_home("XDG_DATA_HOME", "");
  const veloran::testing::ScopedEnv home("HOME", "");
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  replica::Settings settings = settings_from(args);
  EXPECT_EQ(outcome(Client::connect(at.install, args, settings)), "LOCALAPPDATA");
}

}  // namespace
}  // namespace veloran::app
