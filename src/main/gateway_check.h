// The gateway check: proves that a network's gateway validator can be reached and
// authenticated over TCP with a key made for the occasion and thrown away, without
// joining the network.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "peers/mesh.h"

namespace veloran::app {

// How long the gateway has to open its session.
inline constexpr std::chrono::milliseconds gateway_wait{25000};

// Text of the error when the gateway's session was not opened in time.
inline constexpr std::string_view gateway_silent = "Не удалось подтвердить связь с узлом сети по TCP 30444.";

// Runs the check for the bundle of the install directory, which must be the network
// `pin`, against a gateway reached at the two endpoints (the second an IPv4 address),
// tried in turn. A mesh of its own with a fresh disposable key lives in a temporary
// directory that is removed when the check ends, whatever its result; nothing else is
// written. Returns the line to print, "P2P OK · сеть <16 digits of the network> ·
// узел <16 digits of the gateway> · TCP 30444. Залог не запрашивался.".
//
// Errors, in order: those of gateway_of (the bundle, "unknown network", the gateway's
// identity); the temporary directory's; key generation's; the mesh's construction and
// bootstrap errors (the endpoints'); gateway_silent once `wait` has passed.
Result<std::string> gateway_check(const std::string& install_dir, std::string_view pin,
                                  const std::array<std::string_view, 2>& endpoints,
                                  std::chrono::milliseconds wait = gateway_wait);

// Whether the deliveries of one poll hold the gateway's new session (its null notice).
// Other peers' sessions and the gateway's messages do not count.
bool gateway_answered(const std::vector<peers::Delivery>& deliveries, std::string_view gateway);

}  // namespace veloran::app
