// Signing messages, content digests, identifiers and the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json/canonical.h"
#include "lib/json/value.h"

namespace veloran {

// "ZT/mesh/1/" + domain + one zero byte + canonical JSON of the value. Every signature
// and content identifier is taken over these bytes, so a signature made for one
// domain can never be replayed under another.
std::string message(std::string_view domain, const json::Value& value);

// The bytes message(domain, value) puts before the value's canonical text: for callers
// that assemble a message about a secret in a buffer of their own, to wipe it after.
std::string message_prefix(std::string_view domain);

// SHA3-512 of message(domain, value) as 128 lowercase hexadecimal digits.
std::string digest(std::string_view domain, const json::Value& value);

// digest(domain, value) of the value that `write` writes into the stream, hashed as it
// is written: for values too large to be worth building as a tree first.
std::string streamed_digest(std::string_view domain, const std::function<void(CanonicalStream&)>& write);

// Succeeds for exactly 128 bytes of 0-9 and a-f; otherwise "identifier".
Status identifier(std::string_view text);

// Whole seconds since the Unix epoch. Stops the program ("system clock before epoch")
// when the clock reads earlier.
std::uint64_t now();

}  // namespace veloran
