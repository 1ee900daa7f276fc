// The node's whole view of the peer network: the listener, one authenticated session
// per validator, the handshakes in flight, the endpoints it may dial, the shared inbox,
// the byte budgets, the vote relay, signed contacts, introductions and LAN discovery.
//
// Owned by the node and used from its main thread only; the session and handshake
// threads touch it only through the inbox, the budgets and the session queues. Dropping
// the mesh saves the contacts, then stops every session and attempt and joins their
// threads.
//
// Errors the mesh drops (a refused session, a broken frame, a failed attempt) are never
// reported to the caller; Options::dropped sees each one with its peer and step.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/key.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "peers/discovery/contacts.h"
#include "peers/discovery/discovery.h"
#include "peers/endpoint.h"
#include "peers/lan/lan.h"
#include "peers/relay/relay.h"
#include "peers/transport/pending.h"
#include "peers/transport/runtime.h"
#include "peers/transport/session.h"
#include "platform/socket.h"

namespace veloran::peers {

inline constexpr std::size_t seed_slots = 32;
inline constexpr std::size_t hint_slots = 32;
inline constexpr std::size_t connection_slots = 32;  // sessions plus attempts

// An error the mesh dropped after its effect.
struct Dropped {
  std::string peer;  // empty when no peer is known yet
  std::string step;  // "handshake", "admission", "accept", "dial", "session", "frame", "discover", ...
  std::string reason;
};

struct Options {
  transport::Runtime runtime;
  std::function<void(const Dropped&)> dropped;  // called on the main thread; tests only
};

struct Gateway {
  std::string id;
  std::array<Endpoint, 2> endpoints;
  Instant next;
  int index = 1;  // the endpoint used last; the next attempt uses the other
};

struct Hint {
  Endpoint endpoint;
  Instant expires;
};

// One result of poll: (peer, null) for a newly admitted session, else (peer, body).
using Delivery = std::pair<std::string, json::Value>;

class Mesh {
 public:
  // Errors, in this order: "identifier" (chain or the key's address), "seed count"
  // (more than 32), a seed's endpoint error, the advertised endpoint's contact_address
  // error, the listen endpoint's error, the resolver's and the system's socket errors,
  // "no IPv4 listener" (no usable IPv4 address), then an error of the first
  // announcement. Contacts are loaded from "contacts.json" in `directory`.
  static Result<std::unique_ptr<Mesh>> create(const std::filesystem::path& directory, std::string chain,
                                              crypto::SharedKey key, std::string_view listen,
                                              const std::vector<std::string>& seeds,
                                              const std::optional<std::string>& advertise, Options options = {});
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;
  ~Mesh();

  // Sets the bootstrap gateway, dialed until its session exists. Errors: "identifier",
  // the endpoints' errors, the address parser's when the second is not an IPv4 address.
  Status bootstrap(std::string_view id, std::string_view first, std::string_view second);
  // Ignored addresses and the introductions flag; LAN discovery runs when introductions
  // are on and the node listens on 30444 or 30446. The address parser's error for an
  // ignore text, and nothing changes then.
  Status configure(bool introductions, const std::vector<std::string>& ignore);
  // The validators' public keys, by identifier; a later entry wins.
  void set_public(const std::vector<std::pair<std::string, std::string>>& validators);
  // The active validators, the minimum frame limit, compact frames and relay mode, and
  // the tip the relay works on (ignored unless a valid identifier).
  void set_active(const std::vector<std::string>& identifiers, std::uint64_t minimum_limit, bool relay,
                  std::string_view tip);

  // One step: reaps ended sessions, admits finished handshakes, accepts, dials, runs
  // LAN discovery, introductions and the relay, and drains the inbox. At most `max`
  // results; never blocks, never fails.
  std::vector<Delivery> poll(std::size_t max);

  // Queues the message to the peer's session; false when there is none or the packet
  // cannot be built or queued. Never blocks.
  bool send(const std::string& peer, const json::Value& message);
  // Sends the message to every session through the relay, encoded once.
  void flood(const json::Value& message, bool payment);
  void broadcast(const json::Value& message) { flood(message, false); }
  void broadcast_payment(const json::Value& message) { flood(message, true); }

  // The identifiers of all sessions, ascending.
  std::vector<std::string> peers() const;
  // Stops the peer's session, if any, and forgets its relay link and discovery entries.
  void remove(const std::string& peer);
  // Records a dial endpoint for an active validator (silently ignored otherwise).
  void hint(const std::string& peer, platform::Ipv4Endpoint address, Instant now);
  // "address:port" of every LAN interface; empty without LAN discovery.
  std::vector<std::string> endpoints() const;

  // Signs and sends a fresh own contact record when an endpoint is advertised and the
  // last one is 12 hours old; the signing error.
  Status announce();
  // Checks and keeps a contact record (Contacts::learn's errors); one from a peer for an
  // active node is passed on to the other sessions and marks the file for rewriting.
  Status learn(const json::Value& record, const std::optional<std::string>& from);
  // Rewrites "contacts.json" when marked; a failure keeps the mark for the next try.
  void save_contacts();
  // True when the peer and this node are active and the peer's session announced the
  // relay's tip.
  bool live(const std::string& peer) const;

  const std::string& id() const { return key_->address(); }
  std::uint16_t listen_port() const { return listen_port_; }
  const transport::Budgets& budgets() const { return budgets_; }
  const std::set<std::string>& active() const { return active_; }
  const transport::Session* session(const std::string& peer) const;
  std::size_t pending_count() const { return pending_.size(); }
  const std::map<std::string, Hint>& hints() const { return hints_; }
  const discovery::Contacts& contacts() const { return contacts_; }
  bool contacts_dirty() const { return contacts_dirty_; }
  bool compact() const { return compact_; }
  // Runs `read` on the relay under its lock.
  void inspect_relay(const std::function<void(const relay::Relay&)>& read) const;

 private:
  Mesh(std::string chain, crypto::SharedKey key, Options options, platform::Socket listener, std::uint16_t port,
       std::vector<Endpoint> seeds, std::optional<platform::Ipv4Endpoint> advertised,
       std::filesystem::path contacts_path);

  void drop(std::string peer, std::string step, const Error& error) const;
  // True when the peer's frames draw on the outsiders' share: once the active set is
  // known, for every peer outside it. Before that nothing tells validators apart, and
  // every session draws on the validators' share (the node names its validators before
  // its first poll).
  bool outsider(const std::string& peer) const { return active_known_ && active_.count(peer) == 0; }
  transport::DialFilter filter() const;
  Status start_attempt(std::optional<platform::Socket> accepted, std::optional<Endpoint> endpoint,
                       std::optional<std::string> expected, std::optional<transport::Plan> plan);
  void load_contacts();
  void relay_contact(const std::string& id, const json::Value& record, const std::optional<std::string>& from);
  discovery::Context discovery_context() const;
  discovery::SessionView view(const std::string& peer, const transport::Session& session) const;
  void apply(const discovery::Actions& actions);

  // The steps of poll, in order.
  void reap();
  void join_handshakes(std::size_t max, std::vector<Delivery>& out);
  Status admit(const transport::Pending& attempt, transport::Authenticated authenticated, std::vector<Delivery>& out);
  void accept_connections();
  void half_second_duties(Instant now);
  void lan_step(Instant now);
  void introduction_pass();
  void drain(std::size_t max, std::vector<Delivery>& out, std::vector<transport::Incoming>& held, Instant now);
  void dispatch(transport::Incoming frame, std::vector<Delivery>& out, std::vector<transport::Incoming>& held,
                Instant now);
  void handle_discover(const std::string& peer, const json::Value& x);

  std::shared_ptr<const transport::Runtime> runtime_;
  std::function<void(const Dropped&)> dropped_;
  Clock clock_;
  std::optional<Gateway> gateway_;
  std::string chain_;
  crypto::SharedKey key_;
  platform::Socket listener_;
  std::vector<platform::Ipv4> ignored_;
  std::vector<Endpoint> seeds_;
  std::map<Endpoint, std::string> seed_peers_;
  std::map<std::string, Hint> hints_;
  std::vector<std::unique_ptr<transport::Pending>> pending_;
  std::map<Endpoint, Instant> backoff_;
  std::map<std::string, std::unique_ptr<transport::Session>> sessions_;
  transport::Budgets budgets_;
  transport::InboxSender inbox_sender_;
  transport::InboxReceiver inbox_;
  std::set<std::string> active_;
  bool active_known_ = false;  // set_active has been called
  std::string relay_tip_;
  mutable std::mutex relay_lock_;
  relay::Relay relay_;
  discovery::Contacts contacts_;
  bool contacts_dirty_ = false;
  discovery::Discovery discovery_;
  std::optional<lan::Lan> lan_;
  std::optional<platform::Ipv4Endpoint> advertised_;
  std::uint16_t listen_port_ = 0;
  Instant next_announce_;
  std::uint64_t session_count_ = 0;
  bool compact_ = false;
  bool introductions_ = false;
};

}  // namespace veloran::peers
