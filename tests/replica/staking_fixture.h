// Nodes at "ZT-mesh-v10" on the network of fixture.h, and the wallet's side of pairing
// and vouchers built from the message layouts, not by the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "replica/fixture.h"

namespace veloran::replica::testing {

// The wallet owner's key.
inline constexpr std::size_t wallet = 70;

// A staking gateway that also checks vouchers.
Settings gateway_settings();

// Opens a new profile in `dir` with the keys and brings its node to "ZT-mesh-v10" with
// the fixture's upgrade blocks (height 8).
std::optional<Node> staked_node(const std::string& dir, std::size_t owner, std::size_t identity, bool funding,
                                const Settings& settings, const Clock& clock, Hub& hub);

// {"chain", "kind", "owner", "nonce"} of the key's account action, and the action with
// the owner's signature over the data.
json::Object wallet_data(std::string_view kind, std::uint64_t nonce, std::size_t owner = wallet);
json::Value owner_action(const json::Object& data, std::size_t owner = wallet);

// HMAC-SHA3-512 under the 24 bytes of the code over message("link", action), in hex.
std::string link_mac(const std::string& code, const json::Value& action);

// The codes of the "ZT-" lines written to `out` since it was opened; the lines must be
// exactly that form.
std::vector<std::string> issued_codes(std::FILE* out);

// The files under `dir` whose name or content holds any of the texts.
std::vector<std::string> files_holding(const std::string& dir, const std::vector<std::string>& texts);

}  // namespace veloran::replica::testing
