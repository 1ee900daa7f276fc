/*
 * Tests bootstrap(), which makes the directory of a new test network, with one numbered profile
 * folder per member, and returns the network's id. The results are read back from disk and tied
 * together: the public genesis must yield that id, and each member folder must open as a profile
 * whose keys the genesis names. Failures are judged by what they leave on disk too. A refused
 * count creates no directory, and a second run leaves the first network as it was.
 */
#include "profile/bootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "crypto/base64.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/message.h"
#include "platform/files.h"
#include "profile/profile.h"
#include "protocol/state.h"
#include "support/private_home.h"
#include "support/temp_dir.h"

namespace veloran::profile {
namespace {

using veloran::testing::TempDir;

// Calls private_home() while globals are initialised, before any test runs.
const std::string& home = veloran::testing::private_home();

std::string read(const std::string& path) { return *platform::read_file(path, max_genesis); }

// Lists one level only, without descending. The sorted set makes comparisons independent of the
// order in which the directory is read.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(Bootstrap, RefusesImpossibleCommitteesBeforeTouchingAnything) {
  TempDir dir;
  // The UINT64_MAX row guards against wrapping. In 64 bits, UINT64_MAX * 10^11 + 10^14 wraps to
  // 10^14 - 10^11, which lies within the supply, so a plain sum would let it pass.
  const struct {
    std::uint64_t count;
    const char* word;
  } rows[] = {
      {0, "empty committee"},
      {9001, "supply"},  // 10^14 + 9001 * 10^11 is above the supply limit
      {UINT64_MAX, "supply"},
      {9000, "oversize"},  // within the supply, but a genesis no profile could read
      {5000, "oversize"},
  };
  for (const auto& row : rows) {
    const Result<std::string> made = bootstrap(dir.file("net"), row.count);
    ASSERT_FALSE(made.ok()) << row.count;
    EXPECT_EQ(made.error().message(), row.word) << row.count;
    // The rows share one path, so a directory left by one of them would also disturb the next.
    EXPECT_FALSE(*platform::exists(dir.file("net"))) << row.count;
  }
}

TEST(Bootstrap, OneMemberNetwork) {
  TempDir dir;
  const std::string net = dir.file("net");
  const Result<std::string> made = bootstrap(net, 1);
  ASSERT_TRUE(made.ok()) << made.error().render();
  const std::string& id = *made;
  EXPECT_EQ(names_in(net), (std::set<std::string>{"0", "network.id", "network.public"}));
  EXPECT_EQ(names_in(net + "/0"), (std::set<std::string>{"funding.bin", "genesis.json", "identity.bin",
                                                           "initialized", "ledger.sqlite", "rounds.sqlite"}));
  EXPECT_EQ(read(net + "/network.id"), id);
  EXPECT_EQ(read(net + "/0/initialized"), id);
  EXPECT_EQ(read(net + "/0/genesis.json"), read(net + "/network.public"));

  const json::Value genesis = *loads(read(net + "/network.public"), max_genesis);
  // Writing the parsed value again must give the same bytes, which proves that the file is already
  // in canonical form.
  EXPECT_EQ(canonical(genesis), read(net + "/network.public"));
  const protocol::State state = *protocol::State::from_genesis(genesis);
  EXPECT_EQ(state.chain, id);
  EXPECT_TRUE(state.testnet);
  const json::Object& members = *genesis.as_object();
  // The exact count catches an added member that the checks by name would miss.
  EXPECT_EQ(members.size(), 7u);
  EXPECT_EQ(*members.find("protocol"), json::Value("ZT-mesh-v2"));
  EXPECT_EQ(*members.find("reserve"), json::Value(100000000000000));
  const std::string& network = *members.find("network")->as_string();
  EXPECT_EQ(network.size(), 128u);
  // The fixed prefix takes 22 of the 128 characters, which leaves 106 for the part that may differ
  // between networks.
  EXPECT_TRUE(network.starts_with("5a542d746573746e65743a")) << network;
  EXPECT_TRUE(identifier(network).ok());
  const std::uint64_t time = *members.find("time")->as_u64();
  EXPECT_LE(time, now());
  // Adding to the genesis time, instead of subtracting 60 from now(), keeps the unsigned
  // arithmetic from going below zero.
  EXPECT_GE(time + 60, now());

  const Result<Profile> opened = Profile::open(net + "/0", id);
  ASSERT_TRUE(opened.ok()) << opened.error().render();
  const json::Value& founder = members.find("founders")->as_array()->front();
  EXPECT_EQ(*founder.find("owner")->as_string(), crypto::b64(opened->owner->public_key()));
  EXPECT_EQ(*founder.find("validator")->as_string(), crypto::b64(opened->identity->public_key()));
  // The stake of 10^11 per founder and the reserve of 10^14 are the figures behind the supply rows
  // of the first test.
  EXPECT_EQ(*founder.find("stake"), json::Value(100000000000));
  ASSERT_NE(opened->funding, nullptr);
  EXPECT_EQ(*members.find("faucet")->as_string(), crypto::b64(opened->funding->public_key()));
}

TEST(Bootstrap, FourMembersOnlyTheFirstFunded) {
  TempDir dir;
  const std::string net = dir.file("net");
  const Result<std::string> made = bootstrap(net, 4);
  ASSERT_TRUE(made.ok()) << made.error().render();
  const json::Value genesis = *loads(read(net + "/network.public"), max_genesis);
  const json::Array& founders = *genesis.find("founders")->as_array();
  ASSERT_EQ(founders.size(), 4u);
  std::set<std::string> addresses;
  for (int i = 0; i < 4; ++i) {
    const std::string member = net + "/" + std::to_string(i);
    const Result<Profile> opened = Profile::open(member, *made);
    ASSERT_TRUE(opened.ok()) << i << ": " << opened.error().render();
    EXPECT_EQ(*founders[i].find("owner")->as_string(), crypto::b64(opened->owner->public_key())) << i;
    EXPECT_EQ(*founders[i].find("validator")->as_string(), crypto::b64(opened->identity->public_key())) << i;
    // Both the opened profile and the disk are checked, so a funding file that a later member
    // holds but does not load would still fail.
    EXPECT_EQ(opened->funding != nullptr, i == 0) << i;
    EXPECT_EQ(*platform::exists(member + "/funding.bin"), i == 0) << i;
    addresses.insert(opened->owner->address());
    addresses.insert(opened->identity->address());
  }
  // Four members with an owner and an identity each give 4 * 2 = 8 addresses. A key used twice
  // would shrink the set.
  EXPECT_EQ(addresses.size(), 8u) << "every key is fresh";
}

TEST(Bootstrap, NeverTwiceInOneDirectoryAndEveryNetworkIsNew) {
  TempDir dir;
  const Result<std::string> first = bootstrap(dir.file("net"), 1);
  ASSERT_TRUE(first.ok());
  const std::string before = read(dir.file("net/network.public"));
  const Result<std::string> again = bootstrap(dir.file("net"), 1);
  ASSERT_FALSE(again.ok());
  // The existing directory counts as a storage error, unlike the refused counts, which are told
  // apart by their message.
  EXPECT_TRUE(again.error().is_storage());
  EXPECT_EQ(read(dir.file("net/network.public")), before);
  EXPECT_EQ(names_in(dir.file("net")), (std::set<std::string>{"0", "network.id", "network.public"}));

  const Result<std::string> other = bootstrap(dir.file("other"), 1);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *first);
  // The network member itself must differ, because two networks made in quick succession may carry
  // the same time.
  EXPECT_NE(*loads(read(dir.file("other/network.public")), max_genesis)->find("network"),
            *loads(before, max_genesis)->find("network"));
  // Only the last folder of the path is created; a missing parent is an error.
  EXPECT_FALSE(bootstrap(dir.file("missing/net"), 1).ok());
}

}  // namespace
}  // namespace veloran::profile
