// An in-process stand-in for the peer mesh: members (nodes, or probes the test speaks
// through) with one inbox each, and sessions between pairs of members. Every message
// travels as canonical JSON and is read back with the strict reader, as on the wire;
// a new session reaches both ends as a null delivery before any message of it.
//
// A node joins through connect() (Node::open's network) and leaves when its network
// is dropped; by default it has a session with every member present. Used on one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/value.h"
#include "replica/network.h"

namespace veloran::replica::testing {

class Hub {
 public:
  struct Member {
    std::deque<Delivery> inbox;
    // Messages beyond this many waiting in the inbox are refused (a full queue).
    std::size_t capacity = std::numeric_limits<std::size_t>::max();
    bool isolated = false;  // no sessions while set
    // Kept only when `recording`: what the member flooded, with the payment flag.
    bool recording = false;
    std::vector<std::pair<json::Value, bool>> floods;
    // The last validator set and active set the member's node pushed.
    std::vector<std::pair<std::string, std::string>> public_keys;
    std::vector<std::string> active;
    std::uint64_t minimum_limit = 0;
    bool compact = false;
    std::string relay_tip;
  };

  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Node::open's network for a node; the node is the member named by its identity.
  Connect connect();
  // A member the test reads and writes itself, with sessions like a node's.
  void probe(const std::string& id);
  // Removes a probe and its sessions.
  void remove(const std::string& id);

  // Ends every session of the member and keeps it apart, or lets it meet everyone again.
  void isolate(const std::string& id);
  void rejoin(const std::string& id);

  // A message from `from` to `to`, as Network::send: false without a session or when
  // the receiver's inbox is full.
  bool send(const std::string& from, const std::string& to, const json::Value& message);
  // Takes everything waiting for the member.
  std::vector<Delivery> take(const std::string& id);
  bool connected(const std::string& a, const std::string& b) const;
  std::vector<std::string> peers(const std::string& id) const;

  Member& member(const std::string& id) { return members_.at(id); }

 private:
  void join(const std::string& id);
  void leave(const std::string& id);
  void open_session(const std::string& a, const std::string& b);

  std::map<std::string, Member> members_;
  std::set<std::pair<std::string, std::string>> sessions_;  // (lower, higher) identifier
};

}  // namespace veloran::replica::testing
