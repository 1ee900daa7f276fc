// What the engines need of the mesh to reach one peer: offers one message to the peer's
// outgoing queue and tells whether it was queued. It never blocks and never retries; a
// message that was not queued is the caller's to offer again later.
#pragma once

#include <functional>
#include <string>

#include "lib/json/value.h"

namespace veloran::peers {

using Send = std::function<bool(const std::string& peer, const json::Value& message)>;

}  // namespace veloran::peers
