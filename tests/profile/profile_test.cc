/*
 * Checks what create_node puts on disk and what Profile::open accepts or refuses there. The tests
 * of opening build a good profile with fixture::make in a temporary folder, often change one thing
 * about it, then open it and compare the outcome, which word() reduces to "ok" or the error's
 * message. Tables of damage cover file contents and the causes an error names, while open_each
 * runs the tables of permissions and owners and compares the folder before and after a refusal.
 * The last test kills a forked child at chosen points of the creation and expects the next attempt
 * to end in a profile that opens.
 */
#include "profile/profile.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "lib/json/canonical.h"
#include "platform/files.h"
#include "profile/bootstrap.h"
#include "profile/database.h"
#include "profile/fixture.h"
#include "profile/key_store.h"
#include "profile/protect.h"
#include "support/temp_dir.h"

namespace veloran::profile {
namespace {

using fixture::chain;
using fixture::key;
using veloran::testing::TempDir;
using veloran::testing::test_key;

// Binding the reference at namespace scope runs private_home() during static initialisation,
// before gtest runs a test body.
const std::string& home = veloran::testing::private_home();

// Folds success and failure into one string, so a table can hold "ok" and error messages in the
// same column.
std::string word(const Result<Profile>& opened) { return opened.ok() ? "ok" : opened.error().message(); }

// Lists one level only, without "." and "..". The set makes a comparison independent of the order
// in which the file system returns entries, and an unexpected extra file fails it just as a
// missing one does.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Replaces a file by removing it and creating a new one under the same name. The ASSERT macros
// return from this helper alone: the calling test is marked as failed but carries on.
void overwrite(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(platform::remove_file(path).ok());
  ASSERT_TRUE(platform::create_new(path, bytes).ok());
}

TEST(CreateNode, WritesTheWholeProfileThatOpensAtOnce) {
  TempDir dir;
  const std::string profile_dir = dir.file("node");
  fixture::make(profile_dir);
  // The list is exact and is taken before the first open: run.service.lock is not in it, because
  // opening the profile is what adds that file, as the end of this test shows.
  EXPECT_EQ(names_in(profile_dir), (std::set<std::string>{"funding.bin", "genesis.json", "identity.bin", "initialized",
                                                           "ledger.sqlite", "rounds.sqlite"}));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"node"}) << "no temporary folder is left";
  EXPECT_EQ(*platform::read_file(profile_dir + "/genesis.json", max_genesis), canonical(fixture::genesis()));
  // The marker holds the chain identifier and nothing else. Even a trailing newline makes open
  // answer "wrong chain", which the damage table below checks.
  EXPECT_EQ(*platform::read_file(profile_dir + "/initialized", 200), chain());
  EXPECT_EQ(platform::file_status(profile_dir)->mode, 0700u);

  Result<Profile> opened = Profile::open(profile_dir, chain());
  ASSERT_TRUE(opened.ok()) << opened.error().render();
  // Fixes the roles of the fixture's keys: key 0 is the owner, key 1 the node's identity and key 2
  // the funding key. The damage rows below rely on this when they swap keys.
  EXPECT_EQ(opened->owner->address(), key(0).address());
  EXPECT_EQ(opened->identity->address(), key(1).address());
  ASSERT_NE(opened->funding, nullptr);
  EXPECT_EQ(opened->funding->address(), key(2).address());
  EXPECT_EQ(opened->genesis, fixture::genesis());
  // The profile reports its resolved path, so the expected value must be resolved as well in case
  // the temporary folder lies behind a symbolic link.
  EXPECT_EQ(opened->dir, *platform::real_path(profile_dir));
  EXPECT_EQ(platform::file_status(profile_dir + "/run.service.lock")->size, 0u);
}

TEST(CreateNode, RefusesBeforeWritingAnything) {
  TempDir dir;
  ASSERT_TRUE(platform::create_directory(dir.file("taken"), false).ok());
  json::Value bad = fixture::genesis();
  // The genesis remains well-formed JSON; just this one value turns into text, so the refusal must
  // come from checking the contents.
  bad.as_object()->set("reserve", "many");
  const struct {
    const char* name;
    std::string path;
    json::Value genesis;
  } rows[] = {
      {"existing folder", dir.file("taken"), fixture::genesis()},
      {"missing parent", dir.file("missing/node"), fixture::genesis()},
      {"bad genesis", dir.file("fresh"), bad},
  };
  for (const auto& row : rows) {
    const Status made = create_node(row.path, row.genesis, key(0), test_key(1), nullptr);
    EXPECT_FALSE(made.ok()) << row.name;
  }
  // A folder that already exists counts as a storage error, even when it is empty.
  EXPECT_TRUE(create_node(dir.file("taken"), fixture::genesis(), key(0), test_key(1), nullptr).error().is_storage());
  // Looking at the parent catches three kinds of leftovers at once: a "fresh" folder made before
  // the genesis was checked, a "missing" parent created on the way, and a temporary folder.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"taken"});
  EXPECT_TRUE(names_in(dir.file("taken")).empty());
}

TEST(Profile, OneHolderAtATime) {
  TempDir dir;
  fixture::make(dir.file("node"));
  // Held in an optional so that reset() can destroy the open profile in the middle of the test.
  // The lock lives as long as this object, and the third open succeeds only after it is gone.
  std::optional<Result<Profile>> first(Profile::open(dir.file("node"), chain()));
  ASSERT_TRUE(first->ok());
  const Result<Profile> second = Profile::open(dir.file("node"), chain());
  ASSERT_EQ(word(second), "profile already running");
  EXPECT_EQ(second.error().reason(), platform::lock_held) << "the lock's own error is the cause";
  first.reset();
  EXPECT_EQ(word(Profile::open(dir.file("node"), chain())), "ok");
}

TEST(Profile, OpensWithoutFundingKey) {
  TempDir dir;
  // Passing false makes the fixture leave out the funding key. Its absence is a valid state that
  // shows as a null pointer, so users of a profile must test funding before they follow it.
  fixture::make(dir.file("node"), false);
  const Result<Profile> opened = Profile::open(dir.file("node"), chain());
  ASSERT_TRUE(opened.ok()) << opened.error().render();
  EXPECT_EQ(opened->funding, nullptr);
}

// Each row damages a fresh profile and names the refusal.
TEST(Profile, RefusesEveryDamage) {
  const auto path = [](const std::string& dir, const char* name) { return dir + "/" + name; };
  // Replaces a key file with one written by save_keys itself. The file is then well formed, and
  // the refusal has to come from the number or the roles of its keys instead of from a failed
  // decryption.
  const auto store = [&](const std::string& dir, const char* name, std::vector<const crypto::Key*> keys) {
    ASSERT_TRUE(platform::remove_file(path(dir, name)).ok());
    ASSERT_TRUE(save_keys(path(dir, name), keys).ok());
  };
  // The expected words show which check answers. In the row with a repeated key, {"a":1,"a":2} is
  // refused at column 10 because the closing quote of the second "a" is the tenth character,
  // counted from 1. Rows with a size bound go exactly one byte over it.
  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* word;
  } rows[] = {
      {"flipped byte in identity.bin",
       [&](const std::string& d) {
         std::string bytes = *platform::read_file(path(d, "identity.bin"), max_key_store);
         // XOR with a nonzero mask is certain to change the byte, whatever its value, which
         // writing a fixed character would not be.
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
         overwrite(path(d, "identity.bin"), bytes);
       },
       "DPAPI"},
      {"one pair", [&](const std::string& d) { store(d, "identity.bin", {&key(0)}); }, "key count"},
      {"three pairs", [&](const std::string& d) { store(d, "identity.bin", {&key(0), &key(1), &key(3)}); },
       "key count"},
      {"same key twice", [&](const std::string& d) { store(d, "identity.bin", {&key(0), &key(0)}); }, "key roles"},
      {"identity.bin a link",
       [&](const std::string& d) {
         ::rename(path(d, "identity.bin").c_str(), path(d, "elsewhere").c_str());
         ::symlink(path(d, "elsewhere").c_str(), path(d, "identity.bin").c_str());
       },
       "key store"},
      {"identity.bin over the bound",
       [&](const std::string& d) { overwrite(path(d, "identity.bin"), std::string(max_key_store + 1, 'x')); },
       "key store"},
      {"funding.bin of another key", [&](const std::string& d) { store(d, "funding.bin", {&key(3)}); },
       "funding key"},
      {"funding.bin a folder",
       [&](const std::string& d) {
         ASSERT_TRUE(platform::remove_file(path(d, "funding.bin")).ok());
         // A folder in the file's place tells "not a regular file" apart from "absent": an absent
         // funding.bin is allowed, this is not.
         ASSERT_TRUE(platform::create_directory(path(d, "funding.bin"), false).ok());
       },
       "key store"},
      {"empty journal", [&](const std::string& d) { overwrite(path(d, "rounds.sqlite"), ""); },
       "missing ledger or journal"},
      {"empty ledger", [&](const std::string& d) { overwrite(path(d, "ledger.sqlite"), ""); },
       "missing ledger or journal"},
      {"ledger a link",
       [&](const std::string& d) {
         ::rename(path(d, "ledger.sqlite").c_str(), path(d, "elsewhere").c_str());
         ::symlink(path(d, "elsewhere").c_str(), path(d, "ledger.sqlite").c_str());
       },
       "missing ledger or journal"},
      {"journal a folder",
       [&](const std::string& d) {
         // The file must go first, because the folder takes over its name.
         ASSERT_TRUE(platform::remove_file(path(d, "rounds.sqlite")).ok());
         ASSERT_TRUE(platform::create_directory(path(d, "rounds.sqlite"), false).ok());
       },
       "missing ledger or journal"},
      {"initialized with a newline",
       [&](const std::string& d) { overwrite(path(d, "initialized"), chain() + "\n"); }, "wrong chain"},
      {"initialized of another chain",
       [&](const std::string& d) { overwrite(path(d, "initialized"), std::string(128, 'b')); }, "wrong chain"},
      {"genesis over the bound",
       [&](const std::string& d) { overwrite(path(d, "genesis.json"), std::string(max_genesis + 1, ' ')); },
       "oversize"},
      {"genesis not strict JSON",
       [&](const std::string& d) { overwrite(path(d, "genesis.json"), "{\"a\":1,\"a\":2}"); },
       "duplicate key at line 1 column 10"},
      {"genesis of another network",
       [&](const std::string& d) {
         json::Value other = fixture::genesis();
         // The result is still a valid genesis in canonical form, and the marker still names the
         // expected chain. What is left to notice is that this genesis belongs to another chain,
         // so open has to compare the genesis as well as the marker.
         other.as_object()->set("time", 1700000001);
         overwrite(path(d, "genesis.json"), canonical(other));
       },
       "wrong chain"},
  };
  for (const auto& row : rows) {
    // A new folder for each row keeps the damage of one row from hiding or causing the refusal of
    // the next.
    TempDir dir;
    const std::string profile_dir = dir.file("node");
    fixture::make(profile_dir);
    row.damage(profile_dir);
    EXPECT_EQ(word(Profile::open(profile_dir, chain())), row.word) << row.name;
  }
}

// A refused file of the profile is named, with why, in the first cause.
TEST(Profile, RefusalsNameTheFile) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* word;
    std::string cause;  // after the profile's own path
  } rows[] = {
      {"empty journal", [](const std::string& d) { overwrite(d + "/rounds.sqlite", ""); }, "missing ledger or journal",
       "/rounds.sqlite: empty"},
      {"ledger a folder",
       [](const std::string& d) {
         ASSERT_TRUE(platform::remove_file(d + "/ledger.sqlite").ok());
         ASSERT_TRUE(platform::create_directory(d + "/ledger.sqlite", false).ok());
       },
       "missing ledger or journal", "/ledger.sqlite: not a regular file"},
      {"identity.bin changed",
       [](const std::string& d) {
         std::string bytes = *platform::read_file(d + "/identity.bin", max_key_store);
         // Changes one bit of the last byte, so the file keeps its length and differs at its very
         // end.
         bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
         overwrite(d + "/identity.bin", bytes);
       },
       "DPAPI", "/identity.bin"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const std::string profile_dir = dir.file("node");
    fixture::make(profile_dir);
    row.damage(profile_dir);
    const Result<Profile> opened = Profile::open(profile_dir, chain());
    // Has to be an ASSERT: the next statement reads the error, which exists only if opening
    // failed.
    ASSERT_EQ(word(opened), row.word) << row.name;
    // Causes carry the resolved path of the profile, so the expected text starts from the
    // canonical form of the folder and not from the path given to open.
    EXPECT_EQ(opened.error().causes().front(), std::filesystem::canonical(profile_dir).string() + row.cause)
        << row.name;
  }
}

TEST(Profile, WhatIsNotAProfileDirectory) {
  TempDir dir;
  fixture::make(dir.file("node"));
  // The link leads to a profile that would open under its own name, so the refusal is about the
  // link itself.
  ASSERT_EQ(::symlink(dir.file("node").c_str(), dir.file("link").c_str()), 0);
  ASSERT_TRUE(platform::create_new(dir.file("file")).ok());
  EXPECT_EQ(word(Profile::open(dir.file("link"), chain())), "directory");
  EXPECT_EQ(word(Profile::open(dir.file("file"), chain())), "directory");
  // Comes after the check of the link, which needs its target to be a complete profile.
  ASSERT_TRUE(platform::remove_file(dir.file("node/initialized")).ok());
  const Result<Profile> unmarked = Profile::open(dir.file("node"), chain());
  ASSERT_FALSE(unmarked.ok());
  EXPECT_TRUE(unmarked.error().is_storage()) << "a missing marker is an I/O error, not \"wrong chain\"";
  // Covers a missing last component and a missing parent; both must surface as storage errors.
  for (const std::string& missing : {dir.file("missing"), dir.file("missing/node")}) {
    const Result<Profile> opened = Profile::open(missing, chain());
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().is_storage()) << missing;
  }
}

// Every entry of the profile with what lstat tells of it, the folder itself included:
// a refusal must leave all of it as it was.
std::map<std::string, std::string> on_disk(const std::string& dir) {
  std::map<std::string, std::string> entries;
  const auto add = [&](const std::string& name, const std::string& path) {
    // lstat describes a symbolic link itself, so replacing a file by a link to an identical one
    // would show up too.
    struct stat info {};
    // An entry that cannot be examined is left out of the map, and the comparison then fails on
    // the missing name.
    if (::lstat(path.c_str(), &info) != 0) return;
    // The modification time matters most for the folder: adding or removing an entry updates it,
    // so even a lock file that was created and deleted again leaves a trace.
    entries[name] = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " " +
                    std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                    std::to_string(info.st_mtim.tv_nsec);
  };
  // No directory entry in the listing is called ".", so the folder's own record cannot collide
  // with a file's.
  add(".", dir);
  for (const std::string& name : names_in(dir)) add(name, dir + "/" + name);
  return entries;
}

// One permission or ownership change and the outcome that opening must have after it.
struct Opening {
  const char* name;
  const char* file;  // "" for the profile's folder
  mode_t mode;       // 0: keep the mode, hand the file to another user instead
  const char* word;
};

// Each row changes one permission of a fresh profile; a refusal changes nothing.
void open_each(const Opening* begin, const Opening* end) {
  constexpr uid_t nobody = 65534;
  for (const Opening* row = begin; row != end; ++row) {
    TempDir dir;
    const std::string profile_dir = dir.file("node");
    fixture::make(profile_dir);
    // An empty file name selects the folder itself; otherwise the change applies to one file
    // inside it.
    const std::string path = *row->file == '\0' ? profile_dir : profile_dir + "/" + row->file;
    if (row->mode != 0) {
      // A failed ASSERT returns from open_each, so the rows after it are not run.
      ASSERT_EQ(::chmod(path.c_str(), row->mode), 0) << row->name;
    } else {
      ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0) << row->name;
    }
    // Taken after the change and before the open, so any difference is the work of open alone.
    const auto before = on_disk(profile_dir);
    const Result<Profile> opened = Profile::open(profile_dir, chain());
    EXPECT_EQ(word(opened), row->word) << row->name;
    // A successful open does change the folder, since it adds the lock file; the comparison below
    // therefore applies to refusals only.
    if (opened.ok()) continue;
    EXPECT_EQ(opened.error().message(), row->word) << row->name;
    // Looks for the changed path followed by a colon anywhere in the rendered error, wherever in
    // the chain of causes it stands.
    EXPECT_NE(opened.error().render().find(path + ": "), std::string::npos)
        << row->name << ": the refusal names what it concerns\n" << opened.error().render();
    EXPECT_EQ(on_disk(profile_dir), before) << row->name << ": nothing changed, not even a lock file";
  }
}

TEST(Profile, RefusesWhatOthersMayWrite) {
  // The rows follow one rule: a write bit for group or others, mode & 022, is refused, while read
  // bits are allowed. For example 0703 & 022 is 002 and is refused, although others cannot read
  // the folder; 0755 & 022 is 0 and opens.
  const Opening rows[] = {
      {"folder open to all", "", 0777, "directory"},
      {"folder writable by group", "", 0770, "directory"},
      {"folder writable by group, readable by all", "", 0775, "directory"},
      {"folder writable by others only", "", 0703, "directory"},
      {"folder readable by all", "", 0755, "ok"},
      {"identity.bin writable by all", "identity.bin", 0666, "directory"},
      {"identity.bin writable by others", "identity.bin", 0646, "directory"},
      {"identity.bin writable by group and others", "identity.bin", 0662, "directory"},
      {"identity.bin readable by all", "identity.bin", 0644, "ok"},
      {"funding.bin writable by all", "funding.bin", 0666, "directory"},
      {"genesis.json writable by all", "genesis.json", 0666, "directory"},
      {"genesis.json writable by others", "genesis.json", 0602, "directory"},
      {"genesis.json readable by all", "genesis.json", 0644, "ok"},
  };
  open_each(std::begin(rows), std::end(rows));
}

TEST(Profile, RefusesWhatAnotherUserOwns) {
  {
    // Finds out by trying whether this process may give files away. The block ends the probe's
    // life before the rows run, and GTEST_SKIP returns from the whole test.
    TempDir probe;
    ASSERT_TRUE(platform::create_new(probe.file("f")).ok());
    if (::chown(probe.file("f").c_str(), 65534, 65534) != 0) {
      GTEST_SKIP() << "not permitted to hand a file to another user (needs root)";
    }
  }
  // Mode 0 sends open_each down its chown branch. A process running as root can still read files
  // of another user, so these refusals have to come from comparing owners, not from a failed read.
  const Opening rows[] = {
      {"folder of another user", "", 0, "directory"},
      {"identity.bin of another user", "identity.bin", 0, "directory"},
      {"funding.bin of another user", "funding.bin", 0, "directory"},
      {"genesis.json of another user", "genesis.json", 0, "directory"},
  };
  open_each(std::begin(rows), std::end(rows));
}

// Nothing this program makes relies on the umask: with none at all, every profile it
// creates (alone, or a whole test network) still opens.
TEST(Profile, WhatThisProgramMakesOpensWhateverTheUmask) {
  TempDir dir;
  // With a umask of 0 the system removes no bits from a requested mode, so a file created without
  // an explicit restriction would come out too open. The umask belongs to the whole process and is
  // put back before the next ASSERT, which could otherwise leave the test with it still at 0.
  const mode_t umask_before = ::umask(0);
  fixture::make(dir.file("node"));
  const Result<std::string> network = bootstrap(dir.file("net"), 2);
  ::umask(umask_before);
  ASSERT_TRUE(network.ok()) << network.error().render();
  // The single node belongs to the fixture's chain, while both nodes of the network share the
  // identifier that bootstrap returned; each profile is opened with its own.
  for (const auto& [profile_dir, id] : {std::pair{dir.file("node"), chain()}, std::pair{dir.file("net/0"), *network},
                                        std::pair{dir.file("net/1"), *network}}) {
    EXPECT_EQ(platform::file_status(profile_dir)->mode, 0700u) << profile_dir;
    for (const char* name : {"identity.bin", "genesis.json"}) {
      EXPECT_EQ(platform::file_status(profile_dir + "/" + name)->mode, 0600u) << profile_dir << " " << name;
    }
    EXPECT_EQ(word(Profile::open(profile_dir, id)), "ok") << profile_dir;
  }
}

TEST(Profile, ACopyBySameUserStillOpens) {
  TempDir dir;
  fixture::make(dir.file("node"));
  // Without options, copy takes the files directly inside the folder and does not descend further,
  // which is enough for a flat profile. That the copy opens shows that its contents are not tied
  // to the path where they were made.
  std::filesystem::copy(dir.file("node"), dir.file("copy"));
  EXPECT_EQ(word(Profile::open(dir.file("copy"), chain())), "ok");
}

// A creation killed at any step leaves either no profile, so that the next start
// creates it, or the complete one.
TEST(CreateNode, KilledAtEveryStep) {
  for (std::size_t i = 0; i < 4; ++i) (void)key(i);  // generated before the children fork
  // Each name is handed to a child through VELORAN_CRASH_POINT. The journal's own points are
  // included because its creation is part of making the profile.
  const char* points[] = {"profile.identity", "profile.funding", "profile.genesis", "journal.create",
                          "journal.schema",   "journal.row",     "journal.commit",  "profile.ledger",
                          "profile.journal",  "profile.initialized", "profile.rename"};
  for (const char* point : points) {
    TempDir dir;
    const std::string profile_dir = dir.file("node");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The variable is set in the child only, so the parent's later fixture::make runs through to
    // the end.
    if (child == 0) {
      ::setenv("VELORAN_CRASH_POINT", point, 1);
      (void)create_node(profile_dir, fixture::genesis(), key(0), test_key(1), &key(2));
      // Reached only if the crash point did not fire; the status 0 then fails the check for 86
      // below. _exit also skips destructors and exit handlers, so the child does not delete the
      // temporary folder the parent still uses.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << point;
    ASSERT_EQ(WEXITSTATUS(status), 86) << point << ": the crash point was not reached";

    // The folder appears under its final name with the rename and not earlier, so "profile.rename"
    // is the one point at which it must exist.
    const bool complete = *platform::exists(profile_dir);
    EXPECT_EQ(complete, std::string_view(point) == "profile.rename") << point;
    // Runs in the same parent folder, so whatever the killed child left there must not stand in
    // the way of a second creation.
    if (!complete) fixture::make(profile_dir);
    EXPECT_EQ(word(Profile::open(profile_dir, chain())), "ok") << point;
  }
}

}  // namespace
}  // namespace veloran::profile
