// The mutual authentication that opens every connection: both sides send a hello
// {"chain", "nonce", "public"}, check the other's, then exchange composite signatures
// over message("peer-hello", [own hello, peer hello]).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/key.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "peers/transport/frame.h"

namespace veloran::peers::transport {

inline constexpr std::uint64_t hello_maximum = 8192;
inline constexpr std::uint64_t signature_maximum = 98304;
// Written over the first 8 nonce bytes by both sides of a simultaneous open.
inline constexpr std::string_view simultaneous_marker = "ZTsimop1";

// The identifier the peer's hello proves, checked in this order: "expected object" /
// "unexpected fields" (not exactly "chain", "nonce", "public"), "wrong chain" (not a
// text equal to `chain`), "nonce" (not a text), "identifier" (not 128 lowercase
// hexadecimal characters), "public" (not a text), the errors of crypto::identity, then
// "wrong peer" (this node's own identifier, or not `expected` when one is given).
Result<std::string> check_hello(const json::Value& hello, std::string_view chain, std::string_view own,
                                const std::optional<std::string>& expected);

// Whether this side sends its signature before it receives the peer's: in a
// simultaneous open where the peer's nonce carries the marker too, the side with the
// bytewise smaller identifier; otherwise the dialer.
bool sends_first(bool simultaneous, bool dialer, std::string_view own, std::string_view peer,
                 std::string_view peer_nonce);

// Runs the handshake on the stream; the peer's identifier. Errors: "random source",
// the frame readers' errors (hello at most 8192 bytes, signature at most 98304, each
// within `window`), check_hello's, "hello signature" (the signature frame is not a JSON
// text), the signing and signature-check errors, and the stream's write errors.
Result<std::string> authenticate(Stream& stream, std::string_view chain, const crypto::Key& key, bool dialer,
                                 const std::optional<std::string>& expected, bool simultaneous,
                                 const Clock& clock, std::chrono::milliseconds window);

}  // namespace veloran::peers::transport
