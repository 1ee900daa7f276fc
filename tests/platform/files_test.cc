/*
 * Checks the file helpers against a real file system, with a fresh temporary directory for each
 * test. Most tests first build a small tree of files, folders, links or pipes, then call a helper
 * and look at both its result and what is left on disk. Two themes recur: an existing entry is not
 * replaced, and a symlink is treated as an entry in its own right instead of being followed.
 * Failures are expected as storage errors in the returned value, so ok() is asserted before a
 * result is used where failure is the point of the test.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace veloran::platform {
namespace {

using veloran::testing::TempDir;

// Reads through a stream so that create_new is checked independently of read_file. A file that
// can't be opened also yields an empty string, so callers assert that creation succeeded first.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(CreateNew, MakesAPrivateFileWithItsBytes) {
  TempDir dir;
  const std::string path = dir.file("store.bin");
  // The explicit length keeps the embedded NUL: 3 + 1 + 5 = 9 bytes. Without it the string would
  // end at "key" and the test would not show that binary content survives.
  const std::string bytes("key\0store", 9);
  ASSERT_TRUE(create_new(path, bytes).ok());
  EXPECT_EQ(contents(path), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits for the
  // comparison.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(create_new(dir.file("empty")).ok());
  EXPECT_EQ(contents(dir.file("empty")), "");
}

TEST(CreateNew, NeverReplacesOrFollows) {
  TempDir dir;
  const std::string existing = dir.file("existing");
  ASSERT_TRUE(create_new(existing, "old").ok());
  const std::string dangling = dir.file("dangling");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);

  // Four ways for creation to fail: a file in the way, a link whose target is absent, a directory
  // in the way, and a missing parent. The dangling link matters because an open that followed it
  // would create the target.
  for (const std::string& path : {existing, dangling, dir.file("folder"), dir.file("no-such-folder/file")}) {
    Status made = create_new(path, "new");
    ASSERT_FALSE(made.ok()) << path;
    EXPECT_TRUE(made.error().is_storage()) << path;
    EXPECT_NE(made.error().reason().find(path), std::string::npos) << made.error().reason();
  }
  EXPECT_EQ(contents(existing), "old");
  EXPECT_FALSE(std::ifstream(dir.file("target")).good()) << "the link's target must not be created";
}

TEST(FileType, ReportsThePathItself) {
  TempDir dir;
  ASSERT_TRUE(create_new(dir.file("file")).ok());
  ASSERT_EQ(::symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
  // A pipe stands for whatever is neither file, directory nor link. It also has no writer, so
  // finding its type must not involve a blocking open.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(*file_type(dir.file("file")), FileType::regular);
  EXPECT_EQ(*file_type(dir.path()), FileType::directory);
  EXPECT_EQ(*file_type(dir.file("link")), FileType::symlink);
  EXPECT_EQ(*file_type(dir.file("fifo")), FileType::other);
  Result<FileType> missing = file_type(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_storage());
}

// Nothing on the way to the entry is followed: not a link in place of the folder, not
// a link in place of the entry.
TEST(EntryStatus, FollowsNoLinkOnTheWay) {
  TempDir dir;
  ASSERT_TRUE(create_directory(dir.file("folder"), false).ok());
  ASSERT_TRUE(create_new(dir.file("folder/file"), "abc").ok());
  ASSERT_TRUE(create_directory(dir.file("folder/inner"), false).ok());
  ASSERT_EQ(::symlink(dir.file("folder/file").c_str(), dir.file("folder/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("folder").c_str(), dir.file("linked").c_str()), 0);
  // An absent entry is a successful result holding an empty optional, not an error. The same
  // answer is expected when the folder is a link, a regular file or missing, even though "linked"
  // leads to a folder that does contain "file".
  const struct {
    std::string folder;
    std::string name;
    std::optional<FileType> expected;  // none: no such entry
  } rows[] = {
      {dir.file("folder"), "file", FileType::regular},
      {dir.file("folder"), "inner", FileType::directory},
      {dir.file("folder"), "link", FileType::symlink},
      {dir.file("folder"), "missing", std::nullopt},
      {dir.file("linked"), "file", std::nullopt},
      {dir.file("folder/file"), "file", std::nullopt},
      {dir.file("missing"), "file", std::nullopt},
  };
  for (const auto& row : rows) {
    const Result<std::optional<FileStatus>> status = entry_status(row.folder, row.name);
    ASSERT_TRUE(status.ok()) << row.folder << " " << row.name << ": " << status.error().message();
    // Reduces the status to an optional type, so that present and absent entries go through one
    // comparison and the status is dereferenced only when there is one.
    EXPECT_EQ(status->has_value() ? std::optional<FileType>((*status)->type) : std::nullopt, row.expected)
        << row.folder << " " << row.name;
  }
  EXPECT_EQ((*entry_status(dir.file("folder"), "file"))->size, 3u);
  // The path folder/file does exist, so this must fail because the name contains a slash and not
  // because nothing was found.
  EXPECT_TRUE(entry_status(dir.path(), "folder/file").error().is_storage()) << "one component only";
}

TEST(SyncDirectory, NeedsADirectory) {
  TempDir dir;
  EXPECT_TRUE(sync_directory(dir.path()).ok());
  ASSERT_TRUE(create_new(dir.file("file")).ok());
  for (const std::string& path : {dir.file("file"), dir.file("missing")}) {
    Status synced = sync_directory(path);
    ASSERT_FALSE(synced.ok()) << path;
    EXPECT_TRUE(synced.error().is_storage());
  }
}

TEST(ReadFile, ReadsAtMostOneBytePastTheLimit) {
  TempDir dir;
  ASSERT_TRUE(create_new(dir.file("ten"), "0123456789").ok());
  // The extra byte is how a caller tells an oversized file from one that just fits. With limit 10
  // the ten bytes come back and the size equals the limit; with limit 9 the same ten come back and
  // the size exceeds it. Limit 3 stops after four bytes, "0123", and limit 0 still reads one.
  const struct {
    std::size_t limit;
    std::string expected;
  } rows[] = {{10, "0123456789"}, {11, "0123456789"}, {9, "0123456789"}, {3, "0123"}, {0, "0"}};
  for (const auto& row : rows) {
    Result<std::string> read = read_file(dir.file("ten"), row.limit);
    ASSERT_TRUE(read.ok()) << row.limit;
    EXPECT_EQ(*read, row.expected) << row.limit;
  }
  ASSERT_TRUE(create_new(dir.file("empty")).ok());
  EXPECT_EQ(*read_file(dir.file("empty"), 5), "");
}

TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  ASSERT_TRUE(create_new(dir.file("file"), "x").ok());
  ASSERT_EQ(::symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  for (const std::string& path : {dir.file("link"), dir.file("fifo"), dir.path(), dir.file("missing")}) {
    Result<std::string> read = read_file(path, 100);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_TRUE(read.error().is_storage()) << path;
  }
}

TEST(CreateDirectory, MakesPrivateFoldersAndNeverReusesOneUnasked) {
  TempDir dir;
  const std::string deep = dir.file("a/b/c");
  ASSERT_TRUE(create_directory(deep, true).ok());
  // The parents made along the way must be as private as the last folder, so each level is
  // checked.
  for (const std::string& path : {dir.file("a"), dir.file("a/b"), deep}) {
    const Result<FileStatus> status = file_status(path);
    ASSERT_TRUE(status.ok()) << path;
    EXPECT_EQ(status->type, FileType::directory) << path;
    EXPECT_EQ(status->mode, 0700u) << path;
    EXPECT_EQ(status->owner, current_user()) << path;
  }
  EXPECT_TRUE(create_directory(deep, true).ok()) << "an existing directory is accepted when recursive";
  // Without the recursive flag, both an existing folder and a missing parent are errors.
  for (const std::string& path : {deep, dir.file("missing/child")}) {
    Status made = create_directory(path, false);
    ASSERT_FALSE(made.ok()) << path;
    EXPECT_TRUE(made.error().is_storage()) << path;
  }
}

TEST(RenameNoReplace, NeverReplacesEvenAnEmptyDirectory) {
  TempDir dir;
  ASSERT_TRUE(create_directory(dir.file("new"), false).ok());
  ASSERT_TRUE(create_new(dir.file("new/file"), "x").ok());
  // Left empty on purpose: a plain POSIX rename may replace an empty directory, so a non-empty one
  // would not prove that the no-replace rule holds.
  ASSERT_TRUE(create_directory(dir.file("taken"), false).ok());
  Status refused = rename_no_replace(dir.file("new"), dir.file("taken"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_storage());
  // A refused rename must leave the source tree where it was.
  EXPECT_EQ(*file_type(dir.file("new/file")), FileType::regular);

  ASSERT_TRUE(rename_no_replace(dir.file("new"), dir.file("moved")).ok());
  EXPECT_EQ(*file_type(dir.file("moved/file")), FileType::regular);
  EXPECT_FALSE(*exists(dir.file("new")));
}

TEST(LinkNoReplace, GivesASecondNameOnlyWhenFree) {
  TempDir dir;
  ASSERT_TRUE(create_new(dir.file("first"), "one").ok());
  ASSERT_TRUE(create_new(dir.file("second"), "two").ok());
  EXPECT_FALSE(link_no_replace(dir.file("first"), dir.file("second")).ok());
  EXPECT_EQ(*read_file(dir.file("second"), 10), "two");
  ASSERT_TRUE(link_no_replace(dir.file("first"), dir.file("third")).ok());
  EXPECT_EQ(*read_file(dir.file("third"), 10), "one");
}

TEST(Paths, ExistsRemoveAndRealPath) {
  TempDir dir;
  ASSERT_TRUE(create_directory(dir.file("a/b"), true).ok());
  ASSERT_TRUE(create_new(dir.file("a/b/file"), "x").ok());
  ASSERT_EQ(::symlink("no-such-target", dir.file("dangling").c_str()), 0);
  // Existence is judged on the entry itself. Following the link would report nothing there,
  // although the name is already taken.
  EXPECT_TRUE(*exists(dir.file("dangling"))) << "a dangling link is something in the way";
  EXPECT_FALSE(*exists(dir.file("missing")));

  ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("via").c_str()), 0);
  // The temporary directory's own path may pass through links, so it is resolved first and the
  // result serves as the expected prefix.
  const Result<std::string> real_dir = real_path(dir.path());
  ASSERT_TRUE(real_dir.ok());
  // Here "via" resolves to "a" and "b/../b" collapses to "b", which leaves a/b/file.
  EXPECT_EQ(*real_path(dir.file("via/b/../b/file")), *real_dir + "/a/b/file");
  EXPECT_FALSE(real_path(dir.file("missing")).ok());

  // Removing something already absent counts as success, for files here and for trees below, so
  // cleanup can be repeated.
  EXPECT_TRUE(remove_file(dir.file("missing")).ok());
  ASSERT_TRUE(remove_tree(dir.file("a")).ok());
  EXPECT_FALSE(*exists(dir.file("a")));
  EXPECT_TRUE(*exists(dir.file("via"))) << "the link itself is left alone";
  EXPECT_TRUE(remove_tree(dir.file("a")).ok());
}

TEST(TemporaryDirectory, PrivateUnderTmpdirAndGoneWithItsOwner) {
  TempDir base;
  TempDir outside;
  ASSERT_TRUE(create_new(outside.file("kept"), "x").ok());
  std::string path;
  {
    // The lambda confines the TMPDIR override to the create call, so the checks after it work from
    // the stored path and not from the environment.
    Result<TemporaryDirectory> made = [&] {
      const veloran::testing::ScopedEnv tmpdir("TMPDIR", base.path());
      return TemporaryDirectory::create("check-");
    }();
    ASSERT_TRUE(made.ok()) << made.error().render();
    // Ownership moves out of the Result, and the directory must survive that move. It goes away
    // when the block ends, which is why path is declared outside the block.
    const TemporaryDirectory moved = std::move(made).value();
    path = moved.path();
    EXPECT_TRUE(path.starts_with(base.path() + "/check-")) << path;
    // One slash, the six characters of "check-", and the six that mkdtemp fills in.
    EXPECT_EQ(path.size(), base.path().size() + 1 + 6 + 6);
    EXPECT_EQ(file_status(path)->type, FileType::directory);
    EXPECT_EQ(file_status(path)->mode, 0700u);
    ASSERT_TRUE(create_directory(path + "/inner", false).ok());
    ASSERT_TRUE(create_new(path + "/inner/file", "y").ok());
    // The link leads to a second directory that holds a file. Cleanup that descended through it
    // would delete "kept".
    ASSERT_EQ(::symlink(outside.path().c_str(), (path + "/link").c_str()), 0);
  }
  EXPECT_FALSE(*exists(path));
  EXPECT_TRUE(*exists(outside.file("kept"))) << "a link inside is removed, not followed";

  const veloran::testing::ScopedEnv missing("TMPDIR", base.file("missing"));
  const Result<TemporaryDirectory> refused = TemporaryDirectory::create("check-");
  ASSERT_FALSE(refused.ok());
  // Only the beginning is compared, since the message goes on after the prefix. It has to name
  // both the failing call and the location taken from TMPDIR, which shows there was no fallback to
  // another folder.
  EXPECT_TRUE(refused.error().message().starts_with("mkdtemp " + base.file("missing") + "/check-"))
      << refused.error().message();
}

}  // namespace
}  // namespace veloran::platform
