// The private API's count of writes (api/api.h): kept in the node, read and changed
// only by the API.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "lib/clock.h"

namespace veloran::replica {

struct ApiLimits {
  std::optional<Instant> window;  // start of the current 60-second window; none before the first write
  std::map<std::string, std::uint32_t, std::less<>> clients;  // writes per requester in the window
  std::array<std::uint32_t, 2> counts{};  // writes in the window: [0] transfers on batch generations, [1] the rest
};

}  // namespace veloran::replica
