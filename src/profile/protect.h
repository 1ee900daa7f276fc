// Protection of key stores for the current user: authenticated encryption under the
// per-user master key (platform/user_key.h), so that a key store is useless without
// that key and any change to it is detected.
//
// A protected blob is "VLK1" (format and version), a random 12-byte nonce, the
// AES-256-GCM ciphertext and its 16-byte tag; the four header bytes are authenticated
// as associated data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/secret.h"
#include "lib/error.h"

namespace veloran::profile {

// Above this an input is refused ("integer conversion") before anything is done.
inline constexpr std::uint64_t max_protected_input = 4294967295;

// Protects `bytes` (unprotect false; creates the master key when there is none yet) or
// opens a protected blob (unprotect true; the master key must exist). Every failure is
// "DPAPI": a blob that is too short, of another format, or changed in any byte, and a
// master key that cannot be made or read (its error is kept as the cause). The master
// key and the output live in wiping buffers.
Result<crypto::Secret> protect(std::string_view bytes, bool unprotect);

}  // namespace veloran::profile
