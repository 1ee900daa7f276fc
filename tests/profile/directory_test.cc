/*
 * Tests private_dir(), which creates or accepts a folder that only its owner can write to, and
 * resolve_holder(), which resolves the links in a path except in its last name. Refusals are
 * compared by their message and, in the table, by the cause that names the path. The ownership
 * test needs root and repeats the checks in a child process that has become another user.
 */
#include "profile/directory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace veloran::profile {
namespace {

using veloran::testing::TempDir;

// Turns success into a word too, so that one table column can hold both outcomes.
std::string word(const Status& status) { return status.ok() ? "ok" : status.error().message(); }

TEST(PrivateDir, CreatesOrAcceptsOnlyAFolderNoOneElseCanWrite) {
  TempDir dir;
  ASSERT_TRUE(private_dir(dir.file("a/b"), true).ok());
  EXPECT_EQ(platform::file_status(dir.file("a/b"))->mode, 0700u);
  ASSERT_TRUE(platform::create_new(dir.file("file")).ok());
  ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("link").c_str()), 0);
  const struct {
    const char* name;
    mode_t mode;  // given to a/b first; 0 leaves it
    std::string path;
    const char* word;
    std::string why;  // the refusal's cause, after the path
  } rows[] = {
      {"own, 0700", 0700, dir.file("a/b"), "ok", ""},
      {"readable by all", 0755, dir.file("a/b"), "ok", ""},
      {"writable by group", 0770, dir.file("a/b"), "directory", "mode 0770 lets others write to it"},
      {"writable by others", 0702, dir.file("a/b"), "directory", "mode 0702 lets others write to it"},
      {"a link to a folder", 0, dir.file("link"), "directory", "a symbolic link"},
      {"a file", 0, dir.file("file"), "directory", "not a directory"},
  };
  // The write bits for group and others decide: 0755 has none of 0022, while 0770 has 0020 and
  // 0702 has 0002. The last two rows leave a/b alone and use other paths; the link leads to a, a
  // folder still at 0700, so it is refused as a link.
  for (const auto& row : rows) {
    if (row.mode != 0) {
      ASSERT_EQ(::chmod(dir.file("a/b").c_str(), row.mode), 0);
    }
    const Status made = private_dir(row.path, true);
    EXPECT_EQ(word(made), row.word) << row.name;
    if (!made.ok()) {
      EXPECT_EQ(made.error().causes(), std::vector<std::string>{row.path + ": " + row.why}) << row.name;
    }
  }
}

TEST(PrivateDir, WithoutRecursionTheFolderMustBeNewAndItsParentThere) {
  TempDir dir;
  ASSERT_TRUE(private_dir(dir.file("new"), false).ok());
  // The first path exists already and the second lacks its parent. Both are storage errors, not
  // the "directory" refusal of an unsuitable folder.
  for (const std::string& path : {dir.file("new"), dir.file("missing/new")}) {
    const Status made = private_dir(path, false);
    ASSERT_FALSE(made.ok()) << path;
    EXPECT_TRUE(made.error().is_storage()) << path;
  }
}

TEST(PrivateDir, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  constexpr uid_t nobody = 65534;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // so the other user can reach inside
  ASSERT_TRUE(private_dir(dir.file("root"), false).ok());
  // Opened for reading so that the child can inspect the folder and must refuse it for its owner,
  // not for lack of access.
  ASSERT_EQ(::chmod(dir.file("root").c_str(), 0755), 0);
  ASSERT_TRUE(private_dir(dir.file("theirs"), false).ok());
  ASSERT_EQ(::chown(dir.file("theirs").c_str(), nobody, nobody), 0);
  EXPECT_EQ(word(private_dir(dir.file("theirs"), true)), "directory") << "root is refused the other user's folder";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(10);
    if (word(private_dir(dir.file("root"), true)) != "directory") _exit(11);
    if (word(private_dir(dir.file("theirs"), true)) != "ok") _exit(12);
    if (word(private_dir(dir.file("theirs/inner"), false)) != "ok") _exit(13);
    // A failed ASSERT in the child would not reach the parent's test result, so the outcome
    // travels as an exit code.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not change user; 11-13: the check that failed";
}

TEST(ResolveHolder, ResolvesTheFolderAndKeepsTheLastName) {
  TempDir dir;
  // The temporary folder may itself lie behind a link, so the expected paths start from its
  // resolved form.
  const std::string real = *platform::real_path(dir.path());
  ASSERT_TRUE(private_dir(dir.file("a"), false).ok());
  ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("via").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("a/self").c_str()), 0);
  EXPECT_EQ(*resolve_holder(dir.file("via/profile")), real + "/a/profile");
  EXPECT_EQ(*resolve_holder(dir.file("via/profile/")), real + "/a/profile");
  EXPECT_EQ(*resolve_holder(dir.file("a/self")), real + "/a/self") << "a link in the last place stays visible";
  // No x exists in the folder, so "x/.." must cancel out in the text before the file system is
  // asked.
  EXPECT_EQ(*resolve_holder(dir.file("via/./x/../profile")), real + "/a/profile");
  EXPECT_EQ(*resolve_holder(dir.file("via/.")), real + "/via") << "the link is not taken for its target";
  // The folder part must exist, but the last name need not: a/profile was never created above.
  EXPECT_FALSE(resolve_holder(dir.file("missing/profile")).ok());
}

}  // namespace
}  // namespace veloran::profile
