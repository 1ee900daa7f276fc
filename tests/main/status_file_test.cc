// Status files replace their old content in one rename and are this user's only.
#include "main/status_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/json/canonical.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace veloran::app {
namespace {

using json::Object;
using json::Value;

std::string content(const std::string& path) { return platform::read_file(path, 1 << 16).value(); }

TEST(StatusFile, ReplacesTheTargetPrivatelyAndLeavesNoTemporaryFile) {
  veloran::testing::TempDir dir;
  const std::string target = dir.file("status.json");
  const std::string temporary = dir.file(".status-1-2.tmp");
  ASSERT_TRUE(platform::create_new(target, "old").ok());
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const mode_t umask_before = ::umask(0);
  const Status written = write_status(temporary, target, Object{{"b", 1}, {"a", "é"}});
  ::umask(umask_before);
  ASSERT_TRUE(written.ok()) << written.error().render();
  EXPECT_EQ(content(target), R"({"a":"\u00e9","b":1})") << "canonical";
  EXPECT_EQ(platform::file_status(target).value().mode, 0600u) << "even with no umask";
  EXPECT_FALSE(platform::exists(temporary).value());
}

TEST(StatusFile, FailuresLeaveTheTargetAndNoFileOfOurs) {
  veloran::testing::TempDir dir;
  const std::string target = dir.file("status.json");
  const std::string temporary = dir.file(".status-1-2.tmp");
  ASSERT_TRUE(platform::create_new(target, "old").ok());

  // A temporary name already taken is somebody else's: neither replaced nor removed.
  ASSERT_TRUE(platform::create_new(temporary, "theirs").ok());
  EXPECT_FALSE(write_status(temporary, target, Value(1)).ok());
  EXPECT_EQ(content(temporary), "theirs");
  EXPECT_EQ(content(target), "old");
  ASSERT_TRUE(platform::remove_file(temporary).ok());

  // A link in its place is not followed.
  const std::string elsewhere = dir.file("elsewhere");
  ASSERT_EQ(::symlink(elsewhere.c_str(), temporary.c_str()), 0);
  EXPECT_FALSE(write_status(temporary, target, Value(1)).ok());
  EXPECT_FALSE(platform::exists(elsewhere).value());
  ASSERT_TRUE(platform::remove_file(temporary).ok());

  // A rename that fails (a folder with something in it holds the name) takes the
  // temporary file away again.
  const std::string folder = dir.file("folder");
  ASSERT_TRUE(platform::create_directory(folder, false).ok());
  ASSERT_TRUE(platform::create_new(folder + "/inside", "").ok());
  EXPECT_FALSE(write_status(temporary, folder, Value(1)).ok());
  EXPECT_FALSE(platform::exists(temporary).value());
}

TEST(StatusFile, TemporaryFileWhoseWriteFailedIsRemoved) {
  veloran::testing::TempDir dir;
  const std::string target = dir.file("wallet-status.json");
  const std::string temporary = dir.file(".wallet-1-2.tmp");
  ASSERT_TRUE(platform::create_new(target, "old").ok());
  // A child whose files may not grow beyond one byte: the write fails half way.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit one_byte = {1, 1};
    ::setrlimit(RLIMIT_FSIZE, &one_byte);
    ::_exit(write_status(temporary, target, Value(std::string(100, 'x'))).ok() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the write failed";
  EXPECT_FALSE(platform::exists(temporary).value()) << "no half-written file left";
  EXPECT_EQ(content(target), "old");
}

}  // namespace
}  // namespace veloran::app
