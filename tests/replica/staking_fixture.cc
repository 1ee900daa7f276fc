/*
 * Brings nodes to the staking stage and plays the wallet's part for the tests. A wallet message is
 * built in steps: the data is made first, then signed, and the signed action goes into the MAC, so
 * a later change to the data makes both signature and MAC wrong. Two further helpers inspect what
 * a run left behind, in an output stream or in a directory tree.
 */
#include "replica/staking_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>

#include "ledger_fixture.h"
#include "lib/hex.h"
#include "lib/message.h"
#include "platform/files.h"

namespace veloran::replica::testing {

Settings gateway_settings() {
  Settings settings = test_settings();
  settings.staking_gateway = true;
  settings.wallet_codes = true;
  return settings;
}

std::optional<Node> staked_node(const std::string& dir, std::size_t owner, std::size_t identity, bool funding,
                                const Settings& settings, const Clock& clock, Hub& hub) {
  make_profile(dir, owner, identity, funding);
  Result<Node> opened = open_node(dir, settings, clock, hub);
  // The failure is recorded without stopping the test, and the caller gets an empty optional.
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error().render();
    return std::nullopt;
  }
  std::optional<Node> node(*std::move(opened));
  for (const json::Value& record : upgrades(8)) commit(*node, record);
  return node;
}

json::Object wallet_data(std::string_view kind, std::uint64_t nonce, std::size_t owner) {
  return protocol::ledger_fixture::action_data(chain(), kind, owner, nonce);
}

json::Value owner_action(const json::Object& data, std::size_t owner) {
  return protocol::ledger_fixture::owner_signed(data, owner);
}

std::string link_mac(const std::string& code, const json::Value& action) {
  // The key is the 24 raw bytes, not the 48 digits; using the text would give another MAC. The
  // code must be valid hexadecimal.
  const std::string key = *from_hex(code);
  const std::string bytes = message("link", action);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha3_512(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
       bytes.size(), mac, &size);
  return to_hex(std::string_view(reinterpret_cast<const char*>(mac), size));
}

std::vector<std::string> issued_codes(std::FILE* out) {
  // The stream was just written and stands at its end, so it must be rewound before reading.
  std::rewind(out);
  std::vector<std::string> codes;
  // A line has 3 + 48 + 1 = 52 characters, so it fits in one read.
  char line[128];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    const std::string text(line);
    EXPECT_EQ(text.size(), 3u + 48u + 1u) << text;
    EXPECT_EQ(text.substr(0, 3), "ZT-") << text;
    EXPECT_EQ(text.back(), '\n');
    codes.push_back(text.substr(3, 48));
  }
  return codes;
}

std::vector<std::string> files_holding(const std::string& dir, const std::vector<std::string>& texts) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    // Directories and symbolic links count as empty, so only their path is searched.
    const Result<std::string> bytes = entry.is_regular_file() && !entry.is_symlink()
                                          ? platform::read_file(path, std::size_t{1} << 30)
                                          : Result<std::string>(std::string());
    for (const std::string& text : texts) {
      if (path.find(text) != std::string::npos || (bytes.ok() && bytes->find(text) != std::string::npos)) {
        // A path is added once for each text it holds, so it can appear twice.
        found.push_back(path);
      }
    }
  }
  return found;
}

}  // namespace veloran::replica::testing
