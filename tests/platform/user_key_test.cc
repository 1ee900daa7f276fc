/*
 * Tests where the user key lives, when it is created, and which states of its file or folder make
 * it refused. The fixture points the environment into a temporary folder, so that the tests can
 * damage the key, hand it to another user or count the files around it. user_key(false) only
 * reads, while user_key(true) also creates a missing key; both must return the same bytes once a
 * key exists. The last test extends this to several processes that create the key at once.
 */
#include "platform/user_key.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace veloran::platform {
namespace {

using veloran::testing::TempDir;

// Each test points the key's location into a folder of its own.
class UserKey : public ::testing::Test {
 protected:
  // Runs before each test, so the variables that LocationFollowsTheEnvironment unsets are back for
  // the next one.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", home_.file("config").c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  // Spelled out by hand instead of asking user_key_path(), so that the location test has an
  // independent value to compare with.
  std::string key_path() const { return home_.file("config/veloran/keystore.key"); }

  // GoogleTest builds a new fixture object for each test, so no test sees a key made by another.
  TempDir home_;
};

// Each unset exposes the next fallback: first XDG_CONFIG_HOME, then HOME's .config folder, then an
// error.
TEST_F(UserKey, LocationFollowsTheEnvironment) {
  EXPECT_EQ(*user_key_path(), key_path());
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*user_key_path(), home_.path() + "/.config/veloran/keystore.key");
  ::unsetenv("HOME");
  EXPECT_EQ(user_key_path().error().reason(), "config home");
}

TEST_F(UserKey, MadeOnlyWhenAskedThenStable) {
  const Result<std::string> before = user_key(false);
  ASSERT_FALSE(before.ok());
  EXPECT_FALSE(*exists(key_path())) << "reading never creates the key";

  const Result<std::string> made = user_key(true);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->size(), user_key_size);
  EXPECT_EQ(*user_key(false), *made);
  EXPECT_EQ(*user_key(true), *made) << "an existing key is kept";
  // The modes come from user_key() itself. They are also the ones the refusal test restores, since
  // wider ones are refused there.
  EXPECT_EQ(file_status(key_path())->mode, 0600u);
  EXPECT_EQ(file_status(home_.file("config/veloran"))->mode, 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.file("config/veloran")), {}), 1)
      << "no temporary file is left beside the key";
}

TEST_F(UserKey, RefusesAKeyOthersCouldReadOrSwap) {
  ASSERT_TRUE(user_key(true).ok());
  const std::string path = key_path();
  const std::string folder = home_.file("config/veloran");
  // Kept so that the "too short" row can write the same key again. That row stores
  // saved.substr(1), which is 32 - 1 = 31 bytes, the length its message reports.
  const std::string saved = *read_file(path, 64);
  // Each row damages the key or its folder, checks the refusal and that it says why,
  // then repairs.
  const struct {
    const char* name;
    std::function<void()> damage;
    std::function<void()> repair;
    const char* word;
    std::string concern;
  } rows[] = {
      {"readable by group", [&] { ::chmod(path.c_str(), 0640); }, [&] { ::chmod(path.c_str(), 0600); }, "key file",
       path + ": mode 0640 lets others read it"},
      {"readable by others", [&] { ::chmod(path.c_str(), 0604); }, [&] { ::chmod(path.c_str(), 0600); }, "key file",
       path + ": mode 0604 lets others read it"},
      {"writable by group", [&] { ::chmod(path.c_str(), 0620); }, [&] { ::chmod(path.c_str(), 0600); }, "key file",
       path + ": mode 0620 lets others write to it"},
      {"too short",
       [&] {
         ::unlink(path.c_str());
         (void)create_new(path, saved.substr(1));
       },
       [&] {
         ::unlink(path.c_str());
         (void)create_new(path, saved);
       },
       "key file", path + ": length 31, expected 32"},
      {"a link",
       [&] {
         ::rename(path.c_str(), (path + ".real").c_str());
         ::symlink((path + ".real").c_str(), path.c_str());
       },
       [&] {
         ::unlink(path.c_str());
         ::rename((path + ".real").c_str(), path.c_str());
       },
       "key file", path + ": a symbolic link"},
      {"a folder in its place",
       [&] {
         ::rename(path.c_str(), (path + ".real").c_str());
         ::mkdir(path.c_str(), 0700);
       },
       [&] {
         ::rmdir(path.c_str());
         ::rename((path + ".real").c_str(), path.c_str());
       },
       "key file", path + ": not a regular file"},
      {"folder writable by group", [&] { ::chmod(folder.c_str(), 0770); }, [&] { ::chmod(folder.c_str(), 0700); },
       "key folder", folder + ": mode 0770 lets others write to it"},
  };
  for (const auto& row : rows) {
    row.damage();
    // Asking for creation must not replace a damaged key with a new one: both calls have to fail
    // with the same word and concern.
    for (const bool create : {false, true}) {
      const Result<std::string> key = user_key(create);
      ASSERT_FALSE(key.ok()) << row.name;
      EXPECT_EQ(key.error().reason(), row.word) << row.name;
      EXPECT_EQ(key.error().message(), row.concern) << row.name;
    }
    row.repair();
    // Shows that the repair worked, so the next row starts from a good state and its refusal has
    // only its own cause.
    EXPECT_EQ(*user_key(false), saved) << row.name;
  }
}

TEST_F(UserKey, AnotherUsersKeyIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the key to another user";
  ASSERT_TRUE(user_key(true).ok());
  // The mode stays 0600, and root can open the file whoever owns it, so only the ownership can
  // cause the refusal.
  ASSERT_EQ(::chown(key_path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(user_key(false).error().reason(), "key file");
  EXPECT_EQ(user_key(false).error().message(), key_path() + ": owned by uid 65534");
}

// The start pipe holds the children back and the results pipe collects one key from each. The
// parent closes its write end of start after the last fork, and all the children then call
// user_key(true) at nearly the same time.
TEST_F(UserKey, ProcessesCreatingItAtOnceEndWithOneKey) {
  constexpr int children = 8;
  int start[2];
  int results[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < children; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each child must close its inherited copy of the write end. While one copy remains open,
      // the read below never sees the end of the pipe.
      char go = 0;
      ::close(start[1]);
      if (::read(start[0], &go, 1) != 0) _exit(2);  // released together when the pipe closes
      const Result<std::string> key = user_key(true);
      // A write this small to a pipe is atomic, so keys from different children cannot mix.
      if (!key.ok() || ::write(results[1], key->data(), key->size()) != static_cast<ssize_t>(key->size())) _exit(1);
      // _exit keeps the child from returning into GoogleTest and from flushing output buffers
      // copied from the parent.
      _exit(0);
    }
    pids.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  ::close(results[1]);
  // Waiting before reading cannot block the children: 8 keys of 32 bytes are 256 bytes, which fit
  // in the pipe.
  for (const pid_t child : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> keys;
  char buffer[user_key_size];
  for (int i = 0; i < children; ++i) {
    // The parent has closed its write end and the children are gone, so a missing key gives a
    // short read here instead of a hang.
    ASSERT_EQ(::read(results[0], buffer, sizeof buffer), static_cast<ssize_t>(sizeof buffer));
    keys.emplace(buffer, sizeof buffer);
  }
  ::close(results[0]);
  ASSERT_EQ(keys.size(), 1u) << "every process must end with the same key";
  EXPECT_EQ(*user_key(false), *keys.begin());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.file("config/veloran")), {}), 1);
}

}  // namespace
}  // namespace veloran::platform
