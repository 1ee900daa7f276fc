/*
 * Passes messages between members of a test network without sockets or threads. The shared state
 * is a map of members with their inboxes and a set of sessions; a message is delivered when a
 * session joins the two ends and the receiver has room. Nodes reach it through the closures that
 * connect() builds, which refer back to the hub, so the hub must outlive them. Tests act on the
 * same state directly through send, take and isolate.
 */
#include "replica/hub.h"

#include <cstdio>
#include <cstdlib>

#include "lib/json/canonical.h"
#include "lib/json/reader.h"

namespace veloran::replica::testing {

namespace {

// Puts the smaller identifier first, so a session is found from either end: ("b", "a") and ("a",
// "b") both become ("a", "b").
std::pair<std::string, std::string> key_of(const std::string& a, const std::string& b) {
  return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

// The message as the receiver would read it off the wire.
json::Value over_the_wire(const json::Value& message) {
  Result<json::Value> read = Unique::read(canonical(message));
  if (!read.ok()) {
    std::fprintf(stderr, "hub: %s\n", read.error().message().c_str());
    std::abort();
  }
  return *std::move(read);
}

}  // namespace

Connect Hub::connect() {
  return [this](const std::string&, const std::string&, const crypto::SharedKey& identity,
                const Settings&) -> Result<Network> {
    const std::string id = identity->address();
    // Joining comes before the network is handed over, so the null deliveries for existing members
    // are already waiting at the first poll.
    join(id);
    // The node leaves the hub with the last copy of its network.
    const auto attached = std::shared_ptr<void>(nullptr, [this, id](void*) { leave(id); });
    Network network;
    // Each closure holds a copy of `attached`. A shared_ptr built from null with a deleter still
    // runs that deleter, so leave() happens when the last closure is destroyed.
    network.poll = [this, id, attached](std::size_t max) {
      std::deque<Delivery>& inbox = members_.at(id).inbox;
      std::vector<Delivery> out;
      while (!inbox.empty() && out.size() < max) {
        out.push_back(std::move(inbox.front()));
        inbox.pop_front();
      }
      return out;
    };
    network.send = [this, id, attached](const std::string& peer, const json::Value& message) {
      return send(id, peer, message);
    };
    network.flood = [this, id, attached](const json::Value& message, bool payment) {
      Member& self = members_.at(id);
      // Recorded once per flood, even with no peers to receive it. The payment flag goes nowhere
      // else, and refused sends below are ignored.
      if (self.recording) self.floods.emplace_back(message, payment);
      for (const std::string& peer : peers(id)) (void)send(id, peer, message);
    };
    network.peers = [this, id, attached] { return peers(id); };
    network.set_public = [this, id, attached](const std::vector<std::pair<std::string, std::string>>& keys) {
      members_.at(id).public_keys = keys;
    };
    network.set_active = [this, id, attached](const std::vector<std::string>& validators, std::uint64_t limit,
                                              bool compact, std::string_view tip) {
      Member& self = members_.at(id);
      self.active = validators;
      self.minimum_limit = limit;
      self.compact = compact;
      self.relay_tip = std::string(tip);
    };
    return network;
  };
}

void Hub::probe(const std::string& id) { join(id); }

void Hub::remove(const std::string& id) { leave(id); }

void Hub::join(const std::string& id) {
  // Starts from a blank member: an earlier inbox, capacity or recording flag under this identifier
  // is lost.
  members_[id] = Member{};
  for (const auto& [other, member] : members_) {
    if (other != id && !member.isolated) open_session(id, other);
  }
}

void Hub::leave(const std::string& id) {
  std::erase_if(sessions_, [&](const auto& session) { return session.first == id || session.second == id; });
  members_.erase(id);
}

void Hub::open_session(const std::string& a, const std::string& b) {
  sessions_.insert(key_of(a, b));
  // Placed in the inbox directly, past the capacity check in send(), so a full inbox still learns
  // of the session.
  members_.at(a).inbox.emplace_back(b, json::Value());
  members_.at(b).inbox.emplace_back(a, json::Value());
}

void Hub::isolate(const std::string& id) {
  members_.at(id).isolated = true;
  // The inbox is kept, so messages delivered before the separation can still be read.
  std::erase_if(sessions_, [&](const auto& session) { return session.first == id || session.second == id; });
}

void Hub::rejoin(const std::string& id) {
  members_.at(id).isolated = false;
  for (const auto& [other, member] : members_) {
    // Members still isolated are skipped; their session opens when they rejoin in turn.
    if (other != id && !member.isolated) open_session(id, other);
  }
}

bool Hub::send(const std::string& from, const std::string& to, const json::Value& message) {
  // Refusing non-objects also keeps null reserved for the hub's own new-session deliveries.
  if (!message.is_object() || !connected(from, to)) return false;
  Member& receiver = members_.at(to);
  if (receiver.inbox.size() >= receiver.capacity) return false;
  receiver.inbox.emplace_back(from, over_the_wire(message));
  return true;
}

std::vector<Delivery> Hub::take(const std::string& id) {
  std::deque<Delivery>& inbox = members_.at(id).inbox;
  std::vector<Delivery> out(std::make_move_iterator(inbox.begin()), std::make_move_iterator(inbox.end()));
  inbox.clear();
  return out;
}

bool Hub::connected(const std::string& a, const std::string& b) const { return sessions_.contains(key_of(a, b)); }

std::vector<std::string> Hub::peers(const std::string& id) const {
  std::vector<std::string> out;
  for (const auto& [a, b] : sessions_) {
    // The member may be either half of a stored pair: with ("a", "b") and ("b", "c"), the peers of
    // "b" are "a" and "c".
    if (a == id) out.push_back(b);
    if (b == id) out.push_back(a);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace veloran::replica::testing
