/*
 * Exercises exclusive locking through FileLock::acquire, whose result owns the lock until it is
 * destroyed. Contention is tried both inside one process and across a fork, and the path is tried
 * as a symlink and as a file that already has content.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace veloran::platform {
namespace {

using veloran::testing::TempDir;

// Accepts only the refusal caused by a live holder, so an unrelated failure such as a bad path
// cannot pass for contention. The ok() test comes first, so error() is read only on a failure.
bool held_elsewhere(const Result<FileLock>& lock) {
  return !lock.ok() && lock.error().reason() == lock_held && lock.error().is_storage();
}

TEST(FileLock, OneHolderAtATimeAlsoWithinAProcess) {
  TempDir dir;
  const std::string path = dir.file("run.service.lock");
  // The optional lets reset() destroy the holder in mid-test, before the final acquire.
  std::optional<Result<FileLock>> first(FileLock::acquire(path));
  ASSERT_TRUE(first->ok());
  EXPECT_EQ(file_status(path)->mode, 0600u);
  EXPECT_EQ(file_status(path)->size, 0u);
  const Result<FileLock> second = FileLock::acquire(path);
  ASSERT_TRUE(held_elsewhere(second));
  EXPECT_EQ(second.error().message(), "flock " + path);
  first.reset();
  EXPECT_TRUE(FileLock::acquire(path).ok()) << "dropping the holder releases the lock";
}

TEST(FileLock, AnotherProcessIsRefusedWhileTheHolderLives) {
  TempDir dir;
  const std::string path = dir.file("lock");
  const Result<FileLock> held = FileLock::acquire(path);
  ASSERT_TRUE(held.ok());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code, as a failed expectation there would not reach the
  // parent. _exit skips the destructors and exit handlers copied by fork, which belong to the
  // parent.
  if (child == 0) _exit(held_elsewhere(FileLock::acquire(path)) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileLock, NeverFollowsALinkOrTruncates) {
  TempDir dir;
  ASSERT_TRUE(create_new(dir.file("target"), "kept").ok());
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  const Result<FileLock> linked = FileLock::acquire(dir.file("link"));
  ASSERT_FALSE(linked.ok());
  // Nobody holds this lock, so the refusal has to come from the link itself.
  EXPECT_NE(linked.error().reason(), lock_held);
  ASSERT_TRUE(FileLock::acquire(dir.file("target")).ok());
  EXPECT_EQ(*read_file(dir.file("target"), 10), "kept");
}

}  // namespace
}  // namespace veloran::platform
