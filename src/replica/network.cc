#include "replica/network.h"

#include <memory>

#include "peers/mesh.h"

namespace veloran::replica {

Result<Network> mesh_network(const std::string& directory, const std::string& chain,
                             const crypto::SharedKey& identity, const Settings& settings) {
  VL_ASSIGN(std::unique_ptr<peers::Mesh> created,
            peers::Mesh::create(directory, chain, identity, settings.listen, settings.seeds, settings.advertise));
  VL_TRY(created->configure(settings.introductions, settings.ignore_ip));
  // Every callable holds a share; the mesh goes with the last of them.
  std::shared_ptr<peers::Mesh> mesh = std::move(created);
  Network network;
  network.poll = [mesh](std::size_t max) { return mesh->poll(max); };
  network.send = [mesh](const std::string& peer, const json::Value& message) { return mesh->send(peer, message); };
  network.flood = [mesh](const json::Value& message, bool payment) { mesh->flood(message, payment); };
  network.peers = [mesh] { return mesh->peers(); };
  network.set_public = [mesh](const std::vector<std::pair<std::string, std::string>>& validators) {
    mesh->set_public(validators);
  };
  network.set_active = [mesh](const std::vector<std::string>& validators, std::uint64_t minimum_limit, bool compact,
                              std::string_view tip) { mesh->set_active(validators, minimum_limit, compact, tip); };
  return network;
}

}  // namespace veloran::replica
