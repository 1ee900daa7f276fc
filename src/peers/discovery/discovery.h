// Introductions: an introducer tells each inbound peer with a public address what it
// sees ("observed"); the peer signs an offer ("introduce/v1") and returns it; the
// introducer pairs two fresh offers and sends each side the other's ("other"); both
// then open a connection to each other at the same moment.
//
// The exchange reads the mesh through a small view of its sessions and settings and
// answers with the messages to send and the introduction to act on, so that it runs
// the same against fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "crypto/key.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "platform/net.h"

namespace veloran::peers::discovery {

// Introduction tables and timers; all times in Unix seconds.
struct Discovery {
  std::optional<std::tuple<std::string, std::string, std::uint64_t>> last_pair;  // (A, B, until)
  std::map<std::string, std::string> public_keys;       // validator → public key text
  std::map<std::string, std::uint64_t> observed_sent;   // peer → when
  std::map<std::string, json::Value> offers_sent;       // introducer → own offer body
  std::map<std::string, json::Value> offers_received;   // peer → its offer
  std::map<std::string, std::uint64_t> attempts;        // member → when acted on
  std::uint64_t next_pass = 0;
  std::uint64_t rotation = 0;

  // Drops the peer from the four per-peer maps.
  void forget(const std::string& peer);
  // Back to the initial state, keeping the public keys.
  void reset();
};

// One session as the exchange sees it.
struct SessionView {
  std::string peer;
  bool live = false;  // both active and agreeing on the current tip
  bool outbound = false;
  platform::Ipv4Endpoint local;
  platform::Ipv4Endpoint remote;
  std::uint64_t serial = 0;
};

// What the exchange reads of the mesh.
struct Context {
  std::string_view chain;
  const crypto::Key* key = nullptr;  // the own identifier is its address
  const std::set<std::string>* active = nullptr;
  std::uint16_t listen_port = 0;
  bool introductions = false;
  const std::vector<platform::Ipv4>* ignored = nullptr;
  std::optional<platform::Ipv4Endpoint> advertised;
  std::function<bool(const std::string&)> has_session;
};

struct Send {
  std::string peer;
  json::Value body;  // {"discover": ...}
};

// An introduced member to dial: always hinted; opened simultaneously from the
// introducer session's local address when its router translates ports.
struct Introduce {
  std::string member;
  platform::Ipv4Endpoint address;
  bool translated = false;  // observed port differs from its listening port
  std::uint64_t introducer = 0;
  platform::Ipv4Endpoint local;
};

struct Actions {
  std::vector<Send> sends;
  std::optional<Introduce> introduce;
};

// Checks an offer for (via, member), in this order: field errors; "introduction"
// (chain, via or member differ, one of them inactive, or the stamp outside
// now − 90 .. now + 15); observed()'s errors on "host"; "port" / "number too large" /
// "listener" for "listen" (not an unsigned integer, above 65535, not 30444 or 30446);
// "member key"; "signature" (not a text) and the signature check's errors. The offered
// address and the listening port.
Result<std::pair<platform::Ipv4Endpoint, std::uint16_t>> parse_offer(const Discovery& discovery,
                                                                     const Context& context,
                                                                     const json::Value& offer, std::string_view via,
                                                                     std::string_view member, std::uint64_t now);

// Handles the value X of a "discover" body from a session. Errors: "inactive", "public
// peer"; for "observed": field errors, "opt-in", observed()'s; for "offer": field
// errors, "unrequested offer", parse_offer's, "address mismatch"; for "other": field
// errors, "no offer", "peer", "identifier", "introduction", parse_offer's. A value
// with none of the three keys fails its field check as an "other".
Result<Actions> handle(Discovery& discovery, const Context& context, const SessionView& session,
                       const json::Value& x, std::uint64_t now);

// The introduction pass over the sessions in identifier order; the caller runs it when
// now ≥ next_pass.
Actions introduction_pass(Discovery& discovery, const std::vector<SessionView>& sessions, std::uint64_t now);

}  // namespace veloran::peers::discovery
