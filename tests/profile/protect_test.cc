/*
 * Checks that protect seals bytes so that they open again unchanged, and that anything else is
 * refused. Its second argument picks the direction: false seals, true opens. Both directions
 * depend on a master key file for the user, which sealing creates when it is absent and opening
 * does not.
 */
#include "profile/protect.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/user_key.h"
#include "support/private_home.h"

namespace veloran::profile {
namespace {

const std::string& home = veloran::testing::private_home();

TEST(Protect, RoundTripsAndHidesTheBytes) {
  const std::string clear = "[[\"0123\",\"abcd\"]]";
  const Result<crypto::Secret> sealed = protect(clear, false);
  ASSERT_TRUE(sealed.ok());
  // A view into sealed, which has to outlive it.
  const std::string_view blob = sealed->view();
  EXPECT_EQ(blob.substr(0, 4), "VLK1");
  // Four bytes of header, 12 of nonce, the ciphertext at the length of the clear text, and a
  // 16-byte tag: 4 + 12 + 17 + 16 = 49 here.
  EXPECT_EQ(blob.size(), 4 + 12 + clear.size() + 16);
  EXPECT_EQ(blob.find("0123"), std::string_view::npos);
  EXPECT_EQ(protect(blob, true)->view(), clear);
  EXPECT_NE(protect(clear, false)->view(), blob) << "a fresh nonce every time";
  EXPECT_EQ(protect(protect("", false)->view(), true)->view(), "");
}

TEST(Protect, AnyChangeIsDPAPI) {
  const std::string blob(protect("secret key list", false)->view());
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < blob.size(); ++i) {  // header, nonce, ciphertext and tag alike
    std::string flipped = blob;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    changed.push_back(flipped);
  }
  changed.push_back(blob.substr(0, blob.size() - 1));
  changed.push_back(blob + "x");
  // One byte less than the shortest possible blob, since sealing empty text gives 4 + 12 + 0 + 16
  // = 32.
  changed.push_back(blob.substr(0, 31));
  changed.push_back("");
  for (const std::string& bytes : changed) {
    const Result<crypto::Secret> opened = protect(bytes, true);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "DPAPI");
  }
}

TEST(Protect, OpeningNeverMakesAMasterKey) {
  // Sealing first makes sure that a master key exists, so the removal below has a file to remove.
  const std::string blob(protect("x", false)->view());
  const std::string path = *platform::user_key_path();
  ASSERT_TRUE(platform::remove_file(path).ok());
  const Result<crypto::Secret> opened = protect(blob, true);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "DPAPI");
  EXPECT_FALSE(opened.error().causes().empty()) << "the master key's own error is kept as the cause";
  EXPECT_FALSE(*platform::exists(path));
  // A new master key does not open what the old one protected.
  ASSERT_TRUE(protect("y", false).ok());
  EXPECT_EQ(protect(blob, true).error().message(), "DPAPI");
}

}  // namespace
}  // namespace veloran::profile
