// Addresses, payment identifiers, the link MAC and the founder address set.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/json/value.h"

namespace veloran::crypto {

// "SPKI" unless the key is 2696 bytes with both fixed SubjectPublicKeyInfo headers; the
// key bytes themselves are not examined.
Status check_key_shape(std::string_view public_key);

// SHA3-512 over "ZT/address/v3", 0x00, "f" and the 2696-byte composite public key, in
// hexadecimal. "SPKI" as check_key_shape.
Result<std::string> address(std::string_view public_key);

// un64 of the text to 2696 bytes, then address.
Result<std::string> identity(std::string_view public_key_text);

// SHA3-512 of the decoded "payment" text when the action has one ("payment" when it is
// not a text; un64_any's errors when it is not canonical base64); otherwise
// digest("action", action).
Result<std::string> payment_id(const json::Value& action);
// payment_id of {"payment": text}.
Result<std::string> payment_text_id(std::string_view text);

// HMAC-SHA3-512 under a 24-byte key (48 hex digits) compared in constant time with a
// 128-digit MAC; "link" for wrong lengths or a mismatch, from_hex's errors for a
// non-hexadecimal text, "hmac" when it cannot be computed. The decoded key is wiped.
Status check_link_mac(std::string_view key_text, std::string_view message, std::string_view mac_text);

// Addresses of the "validator" keys of the given founder entries (a missing or non-text
// member counts as empty text); the first failure ends it ("encoding", a base64 decoder
// error or "SPKI").
Result<std::set<std::string>> founder_addresses(const std::vector<json::Value>& founders);

}  // namespace veloran::crypto
