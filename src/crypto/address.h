// Addresses, payment identifiers, the link MAC and the founder address set.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/json/value.h"

namespace veloran::crypto {

// SHA3-512 over "ZT/address/v3", 0x00, "f" and the 2696-byte composite public key, in
// hexadecimal. "SPKI" unless the key has that length and both fixed header shapes.
Result<std::string> address(std::string_view public_key);

// un64 of the text to 2696 bytes, then address.
Result<std::string> identity(std::string_view public_key_text);

// SHA3-512 of the decoded "payment" text when the action has one ("payment" when it is
// not a text); otherwise digest("action", action).
Result<std::string> payment_id(const json::Value& action);

// HMAC-SHA3-512 under a 24-byte key (48 hex digits) compared in constant time with a
// 128-digit MAC; "link" for wrong lengths or a mismatch, "hmac" when it cannot be computed.
Status check_link_mac(std::string_view key_text, std::string_view message, std::string_view mac_text);

// Addresses of the "validator" keys of the given founder entries; the first failure ends it.
Result<std::set<std::string>> founder_addresses(const std::vector<json::Value>& founders);

}  // namespace veloran::crypto
