// What the node needs of the peer network, as a handful of callables: the real mesh
// (mesh_network) and an in-process stand-in of the tests both provide them, so the
// node runs unchanged on either.
//
// Every callable is used on the node's main thread only. Whatever the callables reach
// is kept alive by the Network itself (for the mesh: until the last copy is dropped,
// which then stops its sessions and joins their threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/key.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "peers/send.h"
#include "replica/settings.h"

namespace veloran::replica {

// One result of a poll: (peer, null) when a session with the peer has just been
// established, else (peer, message body).
using Delivery = std::pair<std::string, json::Value>;

struct Network {
  // At most `max` deliveries in arrival order; never blocks.
  std::function<std::vector<Delivery>(std::size_t max)> poll;
  // Offers the message to the peer's session queue; false when there is no session or
  // the queue refuses it. Never blocks, never retries.
  peers::Send send;
  // Sends the message to every session; `payment` marks a transfer.
  std::function<void(const json::Value& message, bool payment)> flood;
  // The identifiers of the peers with an open session, ascending.
  std::function<std::vector<std::string>()> peers;
  // The validators' public keys (identifier, base64 key), in the state's order.
  std::function<void(const std::vector<std::pair<std::string, std::string>>& validators)> set_public;
  // The active validators, the least frame limit, compact frames, and the tip the vote
  // relay works on (empty for none).
  std::function<void(const std::vector<std::string>& validators, std::uint64_t minimum_limit, bool compact,
                     std::string_view tip)>
      set_active;
};

// Builds the node's network once the node knows its chain: the profile directory, the
// chain identifier, the identity key and the settings it runs with.
using Connect = std::function<Result<Network>(const std::string& directory, const std::string& chain,
                                              const crypto::SharedKey& identity, const Settings& settings)>;

// The real mesh: peers::Mesh::create with the settings' listen endpoint, seeds and
// advertised endpoint, then configure with the introductions flag and the ignored
// addresses. The mesh's errors pass through.
Result<Network> mesh_network(const std::string& directory, const std::string& chain,
                             const crypto::SharedKey& identity, const Settings& settings);

}  // namespace veloran::replica
