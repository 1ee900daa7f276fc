#include "replica/network.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lib/clock.h"
#include "peers/mesh.h"

namespace veloran::replica {

namespace {

#ifdef VELORAN_TEST_PROBES
// Test builds, with VELORAN_BUDGET_PROBE set: once a second a line on the error stream
// with what the received and queued frames hold, so that a test of the running program
// can see every budget return to zero.
void probe_budgets(const peers::Mesh& mesh, Instant& next) {
  const Instant now = Clock::system().instant();
  if (now < next) return;
  next = now + std::chrono::seconds(1);
  const peers::transport::Budgets& budgets = mesh.budgets();
  std::fprintf(stderr, "budgets inbound=%" PRIu64 " outsiders=%" PRIu64 " outbound=%" PRIu64 "\n",
               budgets.inbound->load(), budgets.outsiders->load(), budgets.outbound->load());
  std::fflush(stderr);
}
#endif

}  // namespace

Result<Network> mesh_network(const std::string& directory, const std::string& chain,
                             const crypto::SharedKey& identity, const Settings& settings) {
  VL_ASSIGN(std::unique_ptr<peers::Mesh> created,
            peers::Mesh::create(directory, chain, identity, settings.listen, settings.seeds, settings.advertise));
  VL_TRY(created->configure(settings.introductions, settings.ignore_ip));
  // Every callable holds a share; the mesh goes with the last of them.
  std::shared_ptr<peers::Mesh> mesh = std::move(created);
  Network network;
  network.poll = [mesh](std::size_t max) { return mesh->poll(max); };
#ifdef VELORAN_TEST_PROBES
  if (std::getenv("VELORAN_BUDGET_PROBE") != nullptr) {
    network.poll = [mesh, next = Instant()](std::size_t max) mutable {
      probe_budgets(*mesh, next);
      return mesh->poll(max);
    };
  }
#endif
  network.send = [mesh](const std::string& peer, const json::Value& message) { return mesh->send(peer, message); };
  network.flood = [mesh](const json::Value& message, bool payment) { mesh->flood(message, payment); };
  network.peers = [mesh] { return mesh->peers(); };
  network.set_public = [mesh](const std::vector<std::pair<std::string, std::string>>& validators) {
    mesh->set_public(validators);
  };
  network.set_active = [mesh](const std::vector<std::string>& validators, std::uint64_t minimum_limit, bool compact,
                              std::string_view tip) { mesh->set_active(validators, minimum_limit, compact, tip); };
  network.bootstrap = [mesh](std::string_view id, std::string_view first, std::string_view second) {
    return mesh->bootstrap(id, first, second);
  };
  return network;
}

}  // namespace veloran::replica
