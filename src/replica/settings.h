// The settings a node runs with, built by the program from its command line (and, in
// client mode, completed from the installation's files) and kept by the node.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veloran::replica {

struct Settings {
  std::string listen;                    // TCP listen endpoint
  std::vector<std::string> seeds;        // endpoints dialed from the start
  std::vector<std::string> ignore_ip;    // addresses the mesh leaves alone
  std::optional<std::string> advertise;  // endpoint announced to peers
  std::chrono::seconds timeout{12};      // consensus round timeout
  std::uint64_t interval = 600;          // seconds
  bool introductions = false;
  bool staking_gateway = false;
  bool wallet_codes = false;
  bool activate_staking = false;
  bool activate = false;
};

}  // namespace veloran::replica
