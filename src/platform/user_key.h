// The per-user master key that protects the key stores of every profile of this user:
// 32 random bytes in $XDG_CONFIG_HOME/veloran/keystore.key (else
// $HOME/.config/veloran/keystore.key), kept outside every profile so that a copied
// profile alone reveals nothing.
//
// Errors, in the order they are checked: "config home" (neither variable set), then
// the folder's and the file's own checks ("key folder": not a directory of this user
// that only this user may write; "key file": a link, not a regular file, another
// user's, open to group or others, or not 32 bytes), and the system's errors. A refusal
// has the path and why as context: "<path>: mode 0644 lets others read it", "<path>:
// owned by uid 1001", "<path>: a symbolic link", "<path>: length 31, expected 32".
#pragma once

#include <string>

#include "lib/error.h"

namespace veloran::platform {

inline constexpr std::size_t user_key_size = 32;

// The master key file's path from the environment.
Result<std::string> user_key_path();

// The master key. Without `create` it must exist. With `create` a missing key is made
// first (folders 0700, file 0600): the bytes are written to a file of their own and
// then linked into place, so two processes creating it at once end with the one key
// that was linked first, and nobody ever reads a half-written key. The caller owns the
// returned bytes and should wipe them.
Result<std::string> user_key(bool create);

}  // namespace veloran::platform
