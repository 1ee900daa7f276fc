// Key stores: "identity.bin" (owner key, then identity key) and "funding.bin" (the
// funding key). Unprotected, a key store is the compact JSON array of one pair per key,
// [["<ML-DSA-87 private DER hex>","<SLH-DSA-SHA2-256f private DER hex>"],...]; on disk
// it is that text protected for the current user (profile/protect.h).
//
// Every buffer that holds key material on the way (DER, hexadecimal texts, the JSON
// text, the protected and the file bytes) is a wiping secret buffer, on every path.
//
// Errors of load_keys, in the order they are checked: the system's error of lstat;
// "key store" (a link, not a regular file, or over max_key_store bytes); the read's
// error; "DPAPI"; "key store JSON" (not an array of pairs of strings); "key count";
// then per pair the hexadecimal decoding errors and those of crypto::Key::from_der.
// "key store" and "DPAPI" name the file (and why it was refused) in their first cause.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "lib/error.h"

namespace veloran::profile {

inline constexpr std::size_t max_key_store = 262143;

// Writes the keys (at least one) as a new key store: the file must not exist yet, so
// keys are never overwritten. The file is flushed to disk, and its folder too unless
// `sync_folder` is false. Errors: export errors, "DPAPI", the system's errors.
Status save_keys(const std::string& path, const std::vector<const crypto::Key*>& keys, bool sync_folder = true);

// Exactly `count` keys of the key store, in stored order.
Result<std::vector<crypto::SharedKey>> load_keys(const std::string& path, std::size_t count);

}  // namespace veloran::profile
