/*
 * Lets two nodes prove their identities to each other over a stream. Each side sends a hello with
 * its chain, a fresh nonce and its public key, checks the other's hello, and then signs both
 * hellos together, which ties the signature to both nonces. authenticate runs these steps and
 * returns the peer's identity, while sends_first settles who signs first. check_hello has to pass
 * before the signature steps, which use the peer's fields without testing them again.
 */
#include "peers/transport/handshake.h"

#include "crypto/address.h"
#include "crypto/base64.h"
#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "platform/random.h"
#include "wire/record.h"

namespace veloran::peers::transport {

namespace {

constexpr std::string_view hello_domain = "peer-hello";

std::string marker_hex() { return to_hex(simultaneous_marker); }

json::Value pair(const json::Value& first, const json::Value& second) { return json::Array{first, second}; }

Status send_signature(Stream& stream, const crypto::Key& key, const json::Value& own, const json::Value& peer) {
  // The signer's own hello comes first in the pair; check_signature swaps the two to rebuild the
  // same message.
  VL_ASSIGN(const std::string signature, key.sign64(message(hello_domain, pair(own, peer))));
  return stream.write_all(*packet(canonical(json::Value(signature))));
}

Status check_signature(Stream& stream, const json::Value& own, const json::Value& peer, const Clock& clock,
                       std::chrono::milliseconds window) {
  VL_ASSIGN(const json::Value signature, receive(stream, signature_maximum, clock, window));
  if (!signature.is_string()) return fail("hello signature");
  return crypto::check_signature(*peer.find("public")->as_string(), *signature.as_string(),
                                 message(hello_domain, pair(peer, own)));
}

}  // namespace

Result<std::string> check_hello(const json::Value& hello, std::string_view chain, std::string_view own,
                                const std::optional<std::string>& expected) {
  // The lookups below dereference what find returns, so they rely on this check for the fields
  // being present.
  VL_TRY(wire::fields(hello, {"chain", "public", "nonce"}));
  const std::string* their_chain = hello.find("chain")->as_string();
  if (their_chain == nullptr || *their_chain != chain) return fail("wrong chain");
  const std::string* nonce = hello.find("nonce")->as_string();
  if (nonce == nullptr) return fail("nonce");
  VL_TRY(identifier(*nonce));
  const std::string* key = hello.find("public")->as_string();
  if (key == nullptr) return fail("public");
  VL_ASSIGN(std::string peer, crypto::identity(*key));
  if (peer == own || (expected && *expected != peer)) return fail("wrong peer");
  return peer;
}

bool sends_first(bool simultaneous, bool dialer, std::string_view own, std::string_view peer,
                 std::string_view peer_nonce) {
  static const std::string marker = marker_hex();
  // Both ends of a simultaneous open may count as dialer, so the addresses break the tie: with "a"
  // and "b", "a" gets true and "b" false. Equal addresses were already refused by check_hello.
  // Without the marker in the peer's nonce, the dialer goes first.
  if (simultaneous && peer_nonce.starts_with(marker)) return own < peer;
  return dialer;
}

Result<std::string> authenticate(Stream& stream, std::string_view chain, const crypto::Key& key, bool dialer,
                                 const std::optional<std::string>& expected, bool simultaneous,
                                 const Clock& clock, std::chrono::milliseconds window) {
  char nonce[64];
  if (!platform::fill_random(nonce, sizeof nonce).ok()) return fail("random source");
  // Written over the start of the random bytes, so it must follow the fill. The nonce travels as
  // hex, which is why sends_first looks for the marker in hex.
  if (simultaneous) simultaneous_marker.copy(nonce, simultaneous_marker.size());
  const json::Value own = json::Object{
      {"chain", std::string(chain)},
      {"nonce", to_hex(std::string_view(nonce, sizeof nonce))},
      {"public", crypto::b64(key.public_key())},
  };
  VL_TRY(stream.write_all(*packet(canonical(own))));
  // Both sides write their hello before reading, so neither waits for the other to begin. Each
  // receive starts a window of its own.
  VL_ASSIGN(const json::Value peer_hello, receive(stream, hello_maximum, clock, window));
  VL_ASSIGN(std::string peer, check_hello(peer_hello, chain, key.address(), expected));
  if (sends_first(simultaneous, dialer, key.address(), peer, *peer_hello.find("nonce")->as_string())) {
    VL_TRY(send_signature(stream, key, own, peer_hello));
    VL_TRY(check_signature(stream, own, peer_hello, clock, window));
  } else {
    VL_TRY(check_signature(stream, own, peer_hello, clock, window));
    VL_TRY(send_signature(stream, key, own, peer_hello));
  }
  return peer;
}

}  // namespace veloran::peers::transport
