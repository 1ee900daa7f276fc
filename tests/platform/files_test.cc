#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace veloran::platform {
namespace {

using veloran::testing::TempDir;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(CreateNew, MakesAPrivateFileWithItsBytes) {
  TempDir dir;
  const std::string path = dir.file("store.bin");
  const std::string bytes("key\0store", 9);
  ASSERT_TRUE(create_new(path, bytes).ok());
  EXPECT_EQ(contents(path), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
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
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(*file_type(dir.file("file")), FileType::regular);
  EXPECT_EQ(*file_type(dir.path()), FileType::directory);
  EXPECT_EQ(*file_type(dir.file("link")), FileType::symlink);
  EXPECT_EQ(*file_type(dir.file("fifo")), FileType::other);
  Result<FileType> missing = file_type(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_storage());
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

}  // namespace
}  // namespace veloran::platform
