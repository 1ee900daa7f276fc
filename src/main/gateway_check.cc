#include "main/gateway_check.h"

#include <thread>

#include "crypto/key.h"
#include "main/bundle.h"
#include "platform/files.h"

namespace veloran::app {

namespace {

// The frame limit asked for where a node passes its state's certificate budget: no
// state exists here, so the mesh's initial limit.
constexpr std::uint64_t gateway_frame_limit = 33554432;
constexpr std::size_t events_per_poll = 16;
constexpr std::chrono::milliseconds poll_pause{45};

}  // namespace

bool gateway_answered(const std::vector<peers::Delivery>& deliveries, std::string_view gateway) {
  for (const peers::Delivery& delivery : deliveries) {
    if (delivery.first == gateway && delivery.second.is_null()) return true;
  }
  return false;
}

Result<std::string> gateway_check(const std::string& install_dir, std::string_view pin,
                                  const std::array<std::string_view, 2>& endpoints, std::chrono::milliseconds wait) {
  VL_ASSIGN(const std::string gateway, gateway_of(install_dir, pin));
  // Declared before the mesh, so the mesh is gone before its folder is removed.
  VL_ASSIGN(const platform::TemporaryDirectory folder, platform::TemporaryDirectory::create("veloran-check-"));
  VL_ASSIGN(crypto::SharedKey key, crypto::Key::generate());
  VL_ASSIGN(const std::unique_ptr<peers::Mesh> mesh,
            peers::Mesh::create(folder.path(), std::string(pin), std::move(key), "0.0.0.0:0", {}, std::nullopt));
  mesh->set_active({gateway}, gateway_frame_limit, false, "");
  VL_TRY(mesh->bootstrap(gateway, endpoints[0], endpoints[1]));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (gateway_answered(mesh->poll(events_per_poll), gateway)) {
      return "P2P OK · сеть " + std::string(pin.substr(0, 16)) + " · узел " + gateway.substr(0, 16) +
             " · TCP 30444. Залог не запрашивался.";
    }
    std::this_thread::sleep_for(poll_pause);
  }
  return fail(std::string(gateway_silent));
}

}  // namespace veloran::app
