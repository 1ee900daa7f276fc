// The network bundle of an installation: "network.id" (the network's chain identifier
// as text) and "network.public" (the genesis document of the network), and the checks
// built on it.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json/value.h"

namespace veloran::app {

// The public test network's gateway, a host name and an IPv4 address on its port. That
// network is not reachable from this build: the name lies under the reserved ".invalid"
// domain and the address in the documentation range, so neither can answer.
inline constexpr std::array<std::string_view, 2> gateway_endpoints = {"gateway.veloran.invalid:30444",
                                                                      "192.0.2.44:30444"};

struct Bundle {
  std::string id;           // the trimmed text of network.id
  json::Value description;  // network.public, parsed
};

// Reads and checks the bundle of the install directory. Errors, in order: the read's
// error of network.id; "identifier" (not 128 lowercase hexadecimal digits once white
// space around it is removed); the read's error of network.public; "oversize" (over
// 32 MiB) and the strict reader's errors; the genesis state's errors; "network pin"
// (the description's chain is not the identifier).
Result<Bundle> bundled(const std::string& install_dir);

// The identity of the network's gateway validator: the address of the first founder's
// "validator" key. "gateway" when there is no such text; then the key's errors.
Result<std::string> gateway_id(const json::Value& description);

// The checks of the gateway check that come before any connection: the bundle, then
// "unknown network" unless its identifier is exactly `pin` (the built-in public
// network's), then the gateway's identity. Returns that identity.
Result<std::string> gateway_of(const std::string& install_dir, std::string_view pin);

// The offline check: the bundle of any network, then a fresh key signs the identifier
// and the signature is verified. Returns the line to print,
// "Veloran Ostrel v10 OK <identifier>".
Result<std::string> offline_check(const std::string& install_dir);

}  // namespace veloran::app
