// Signed wallet actions: a "data" object saying what the owner asks of the ledger, and
// composite signatures over it under fixed domains ("owner" by the owner key,
// "possession" by a validator key, "grant" by the faucet for a granted join).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/key.h"
#include "lib/error.h"
#include "lib/json/value.h"

namespace veloran::protocol::payments {

// {"data": data, "signature": owner's signature} with data {"chain", "owner" (base64 of
// the owner's public key), "nonce", "kind"} and, when given, "validator" (base64 of
// the validator's public key), "amount" and "recipient"; with a validator key also
// "proof", the validator's signature. Nothing else is checked: the ledger judges the
// action. "identifier" for a chain that is not 128 digits 0-9, a-f; signing errors.
Result<json::Value> signed_action(std::string_view chain, const crypto::Key& owner, std::uint64_t nonce,
                                  std::string_view kind, const crypto::Key* validator,
                                  std::optional<std::uint64_t> amount, std::optional<std::string_view> recipient);

// The faucet's side of a granted join: a copy of the action with "grant", the faucet's
// signature over its data. "object" unless an object; "fields" unless exactly "data",
// "signature" and "proof"; "not a join" unless data "kind" is "join"; signing errors.
//
// The grant draws coins from the reserve for whoever holds it, and nothing here checks
// the action beyond its shape: not the owner's signature, not the proof, not whether the
// owner deserves a grant. The caller decides that before it asks; never hand this an
// action that arrived from outside without those checks.
Result<json::Value> authorize_grant(const json::Value& action, const crypto::Key& faucet);

}  // namespace veloran::protocol::payments
