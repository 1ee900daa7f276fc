// Test-network vouchers: issuing on the distributor's profile, serials, and the check
// of a presented code against its file, which follows no link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "lib/json/canonical.h"
#include "lib/message.h"
#include "platform/files.h"
#include "profile/profile.h"
#include "replica/staking.h"
#include "replica/staking_fixture.h"
#include "support/outcome.h"

namespace veloran::replica {
namespace {

using json::Object;
using json::Value;
using veloran::testing::outcome;
using veloran::testing::TempDir;

// issue_codes with its output in a temporary file; the codes it wrote, or its error.
struct Issued {
  Status status;
  std::vector<std::string> codes;
};
// The codes are read back whatever the status, so a caller can look at a failed run too.
// issue_codes has finished writing before issued_codes reads the stream, and closing the stream
// deletes the temporary file.
Issued issue(const std::string& dir, std::string_view pin, std::uint16_t count) {
  std::FILE* out = std::tmpfile();
  Issued issued{staking::issue_codes(dir, pin, count, out), {}};
  issued.codes = testing::issued_codes(out);
  std::fclose(out);
  return issued;
}

TEST(Serial, Table) {
  // 48 lowercase hex digits, the one form that serial accepts here.
  const std::string code = "0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = code;
  // Position 10 holds 'a', so this differs from the valid code in letter case alone.
  upper[10] = 'A';
  // The expected serial is built by hand from the chain and the code, so the same code has another
  // serial on another chain.
  EXPECT_EQ(*staking::serial(testing::chain(), code), digest("testnet-voucher", json::Array{testing::chain(), code}));
  // In turn: a capital, 47 digits, 49 digits, nothing, and the right length with a last character
  // that is not hex.
  for (const std::string& bad : {upper, code.substr(1), code + "0", std::string(), code.substr(0, 47) + "g"}) {
    EXPECT_EQ(outcome(staking::serial(testing::chain(), bad)), "invalid") << bad;
  }
  // Unlike the serial, the tag is taken over the code alone, without the chain.
  EXPECT_EQ(staking::tag(code), digest("pair", Value(code)));
}

// A thousand codes, each with its empty file, every one checked; then files that have
// content, are a link or a folder, and a vouchers folder that is a link, refuse theirs.
TEST(Vouchers, IssueAThousandAndCheckThem) {
  testing::Single single(0, testing::gateway_settings(), true);
  Node& node = *single.node;
  const Issued issued = issue(node.profile.dir, testing::chain(), staking::max_codes);
  ASSERT_TRUE(issued.status.ok()) << issued.status.error().render();
  ASSERT_EQ(issued.codes.size(), 1000u);
  // A set drops duplicates, so an unchanged size means no code was issued twice.
  EXPECT_EQ(std::set<std::string>(issued.codes.begin(), issued.codes.end()).size(), 1000u);
  const std::string folder = node.profile.dir + "/vouchers";
  EXPECT_EQ(platform::file_status(folder)->mode, 0700u);
  for (const std::string& code : issued.codes) {
    // Worked out without staking::serial, so that a mistake there cannot hide a wrongly named
    // file.
    const std::string serial = digest("testnet-voucher", json::Array{testing::chain(), code});
    const platform::FileStatus file = *platform::file_status(folder + "/" + serial);
    EXPECT_EQ(file.type, platform::FileType::regular);
    EXPECT_EQ(file.size, 0u);
    const Result<std::string> checked = node.voucher(Object{{"code", code}});
    ASSERT_EQ(outcome(checked), "ok") << code;
    EXPECT_EQ(*checked, serial);
    // A check leaves the voucher as it was; what makes a code count as claimed is its serial in
    // state.redeemed.
    EXPECT_EQ(*node.voucher(Object{{"code", code}}), serial) << "checked twice, the same serial";
  }
  // No file below the test root may hold a code in plain text; the profile keeps serials, from
  // which the code cannot be read back.
  EXPECT_EQ(testing::files_holding(single.root.path(), issued.codes), std::vector<std::string>{});

  // Each case below spoils the file of a different code, so one refusal cannot come from an
  // earlier change.
  const auto serial_of = [&](std::size_t i) { return *staking::serial(testing::chain(), issued.codes[i]); };
  const auto refused = [&](std::size_t i) { return outcome(node.voucher(Object{{"code", issued.codes[i]}})); };
  ASSERT_TRUE(platform::remove_file(folder + "/" + serial_of(0)).ok());
  ASSERT_TRUE(platform::create_new(folder + "/" + serial_of(0), "x").ok());
  EXPECT_EQ(refused(0), "invalid") << "a file with content";
  ASSERT_TRUE(platform::remove_file(folder + "/" + serial_of(1)).ok());
  // The target is the untouched file of code 2, so only the link itself can be the reason for the
  // refusal.
  ASSERT_EQ(::symlink((folder + "/" + serial_of(2)).c_str(), (folder + "/" + serial_of(1)).c_str()), 0);
  EXPECT_EQ(refused(1), "invalid") << "a link to a valid file";
  ASSERT_TRUE(platform::remove_file(folder + "/" + serial_of(3)).ok());
  ASSERT_TRUE(platform::create_directory(folder + "/" + serial_of(3), false).ok());
  EXPECT_EQ(refused(3), "invalid") << "a folder";
  // Confirms that the target of the link above was valid all along.
  EXPECT_EQ(refused(2), "ok");

  // The vouchers folder moved away and a link to it put in its place.
  ASSERT_TRUE(platform::rename_no_replace(folder, single.root.file("elsewhere")).ok());
  // The files are intact behind the link, and code 2 passed just before, so the refusal comes from
  // the folder being a link.
  ASSERT_EQ(::symlink(single.root.file("elsewhere").c_str(), folder.c_str()), 0);
  EXPECT_EQ(refused(2), "invalid") << "through a linked folder";
  // This removes the link, not the folder it points to, and leaves nothing at the vouchers path.
  ASSERT_TRUE(platform::remove_file(folder).ok());
  EXPECT_EQ(refused(2), "invalid") << "no folder";
}

// Each setting is put back before the next one is changed, so every refusal has a single cause.
TEST(Vouchers, CheckWords) {
  testing::Single single(0, testing::gateway_settings(), true);
  Node& node = *single.node;
  const Issued issued = issue(node.profile.dir, testing::chain(), 1);
  ASSERT_EQ(issued.codes.size(), 1u);
  const Value request = Object{{"code", issued.codes[0]}};
  EXPECT_EQ(outcome(node.voucher(Object{{"code", 5}})), "invalid");
  EXPECT_EQ(outcome(node.voucher(Object{})), "invalid");
  node.settings.wallet_codes = false;
  EXPECT_EQ(outcome(node.voucher(request)), "unavailable");
  node.settings.wallet_codes = true;
  node.state.testnet = false;
  EXPECT_EQ(outcome(node.voucher(request)), "unavailable");
  node.state.testnet = true;
  // The inner call must succeed, which also shows that both settings were restored; the set holds
  // serials, not codes.
  node.state.redeemed.insert(*node.voucher(request));
  EXPECT_EQ(outcome(node.voucher(request)), "claimed");

  // This profile never issued the code, yet the answer is "unavailable" and not "invalid", so the
  // missing key is noticed before the missing file.
  testing::Single plain(1, testing::gateway_settings());
  EXPECT_EQ(outcome(plain.node->voucher(request)), "unavailable") << "no funding key";
}

// A profile folder made by hand, to break one condition at a time.
struct Distributor {
  Distributor() {
    EXPECT_TRUE(platform::create_directory(dir, false).ok());
    EXPECT_TRUE(platform::create_new(dir + "/genesis.json", canonical(testing::genesis())).ok());
    EXPECT_TRUE(platform::create_new(dir + "/funding.bin", "keys").ok());
    EXPECT_TRUE(platform::create_new(dir + "/initialized", testing::chain()).ok());
  }
  // The old file is removed first because create_new is meant for a name that is still free.
  void replace(const std::string& name, std::string_view bytes) {
    EXPECT_TRUE(platform::remove_file(dir + "/" + name).ok());
    EXPECT_TRUE(platform::create_new(dir + "/" + name, bytes).ok());
  }
  // The defaults describe a valid call, so a test names only the argument it wants to break.
  std::string reason(std::uint16_t count = 1, std::string pin = testing::chain()) {
    const Issued issued = issue(dir, pin, count);
    return issued.status.ok() ? "ok" : issued.status.error().reason();
  }
  bool no_vouchers() const { return !*platform::exists(dir + "/vouchers"); }

  TempDir root;
  // Must stay below root: members are initialised in order of declaration, and this one uses root.
  // Both are ready when the constructor body runs.
  std::string dir = root.file("distributor");
};

TEST(IssueCodes, Refusals) {
  {
    TempDir empty;
    // The values just outside 1 to 1000. The folder does not exist either, so the answer "count"
    // shows that the number is checked before the profile is read.
    for (const std::uint16_t count : {0, 1001}) {
      EXPECT_EQ(outcome(staking::issue_codes(empty.file("missing"), testing::chain(), count)), "count") << count;
    }
  }
  {
    Distributor distributor;
    EXPECT_EQ(distributor.reason(1, std::string(128, 'e')), "testnet distributor required") << "another chain";
    distributor.replace("initialized", testing::chain() + "\n");
    EXPECT_EQ(distributor.reason(), "testnet distributor required") << "a marker with a line feed";
    // Restores the valid marker, so that the next refusal can only come from the funding key.
    distributor.replace("initialized", testing::chain());
    ASSERT_TRUE(platform::remove_file(distributor.dir + "/funding.bin").ok());
    EXPECT_EQ(distributor.reason(), "testnet distributor required") << "no funding key";
    ASSERT_TRUE(platform::create_directory(distributor.dir + "/funding.bin", false).ok());
    EXPECT_EQ(distributor.reason(), "testnet distributor required") << "a folder for the funding key";
    // None of the four refusals left a vouchers folder behind, so the conditions are checked
    // before anything is created.
    EXPECT_TRUE(distributor.no_vouchers());
  }
  {
    // The genesis is read up to its limit and one byte more, never further.
    Distributor distributor;
    std::string padded = canonical(testing::genesis());
    // Trailing spaces change the size of the JSON but not its meaning, so only the limit is
    // tested.
    padded.resize(profile::max_genesis, ' ');
    distributor.replace("genesis.json", padded);
    EXPECT_EQ(distributor.reason(), "ok") << "exactly the limit";
    distributor.replace("genesis.json", padded + " ");
    EXPECT_EQ(distributor.reason(), "oversize");
  }
}

}  // namespace
}  // namespace veloran::replica
