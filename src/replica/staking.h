// Wallet pairing and test-network vouchers: the node's side of the companion wallet.
//
// Pairing. A validator node offers a pairing code to one gateway peer; the code's
// owner (the operator, then the wallet) proves knowledge of it with a MAC over the
// wallet's signed action, which the gateway relays as a "link". The code never leaves
// the node: offers carry only digest("pair", code).
//
// Vouchers. The distributor issues one-time codes offline; each leaves an empty file
// named by its serial in the profile's "vouchers" folder, and the code itself is shown
// once and never stored. Only the serial, digest("testnet-voucher", [chain, code]),
// reaches the ledger.
//
// Codes are secrets. They are held only in wiping buffers (crypto::Secret), and so are
// the random bytes they come from and every digest input that contains them; no error
// text, status or message to a peer contains one.
//
// Error words, in the order checked:
//   string:      "invalid"
//   random:      the random source's
//   serial:      "invalid"
//   issue_codes: "count"; the read's of genesis.json, "oversize", the strict reader's,
//                the genesis state's; "testnet distributor required" (chain, test
//                network, funding.bin, then the read's of "initialized" before its
//                content); the vouchers folder's (profile::private_dir); per code the
//                random source's, the file's creation, the output's
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/secret.h"
#include "lib/clock.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "protocol/state.h"

namespace veloran::replica::staking {

inline constexpr std::size_t code_size = 48;             // hexadecimal characters
inline constexpr std::size_t code_prefix_size = 16;      // of the identity address
inline constexpr std::chrono::seconds code_lifetime{600};
inline constexpr std::chrono::seconds offer_every{10};
inline constexpr std::chrono::seconds offer_lifetime{35};  // at the gateway, after its last receipt
inline constexpr std::size_t voucher_bytes = 24;
inline constexpr std::uint16_t max_codes = 1000;  // issued in one run
// A redeemed voucher draws this much from the reserve; the gateway refuses below it.
inline constexpr std::uint64_t voucher_grant = 100000000000;

// The pairing code this node offers (validator side).
struct Local {
  crypto::Secret code;  // first 16 characters of the identity address, then random()
  std::string gateway_peer;
  Instant expires;     // issue time + 600 s
  Instant next_offer;  // no offer before
};

// The last offer of a validator peer (gateway side).
struct Offer {
  Instant expiry;
  json::Value offer;  // {"tag", "validator", "previous"}
};

// The node's pairing book: empty at start.
struct Pairing {
  std::optional<Local> issued;
  std::unordered_map<std::string, Offer> received_offers;  // by peer

  void drop_offer(const std::string& peer) { received_offers.erase(peer); }
  // Keeps an offer only while its peer is among `peers` (ascending) and `now` is
  // before its expiry.
  void prune(const std::vector<std::string>& peers, Instant now);
};

// The owner recorded for the validator: in `validators`, else among the candidates.
std::optional<std::string> owner_of(const protocol::State& state, std::string_view validator);

// The member's text; anything else (absent, null, a number...) is "invalid".
Result<std::string> string(const json::Value& value, std::string_view key);

// 32 lowercase hexadecimal characters from 16 bytes of the system's random source,
// which are wiped after use.
Result<crypto::Secret> random();

// digest("pair", code), computed in a buffer that is wiped after.
std::string tag(std::string_view code);

// digest("testnet-voucher", [chain, code]) for a code of exactly 48 characters of 0-9
// and a-f ("invalid" otherwise), computed in a buffer that is wiped after.
Result<std::string> serial(std::string_view chain, std::string_view code);

// The one-shot issuing of `count` (1 to 1000) voucher codes on the distributor's
// profile in `dir` for the chain `pin`: without opening its keys, checks that the
// profile is a test network's distributor for that chain, then per code creates the
// empty file named by its serial in "vouchers" (made a private folder when missing),
// flushed with its folder, and only then writes "ZT-" + code + "\n" to `out`. Codes
// issued before a failure stay valid.
Status issue_codes(const std::string& dir, std::string_view pin, std::uint16_t count, std::FILE* out = stdout);

}  // namespace veloran::replica::staking
