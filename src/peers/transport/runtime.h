// What every thread of the mesh shares with its owner: the clock, the socket timings,
// and a hook that tests use to fail a thread body.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/clock.h"

namespace veloran::peers::transport {

using Milliseconds = std::chrono::milliseconds;

// Socket time limits. The defaults are the protocol's; tests shorten them.
struct Timings {
  Milliseconds connect{5000};
  Milliseconds handshake_io{10000};    // read and write time-outs during the handshake
  Milliseconds handshake_frame{10000};  // deadline of one handshake frame
  Milliseconds session_io{30000};      // read and write time-outs of a session
  Milliseconds session_frame{60000};   // deadline of one session frame
  Milliseconds keepalive{8000};        // idle time before the writer sends a ping
};

struct Runtime {
  Clock clock = Clock::system();
  Timings timings;
  // Runs first in every thread body with the thread's name. An exception it throws
  // ends the thread as "peer worker", as any exception escaping a thread would.
  std::function<void(std::string_view thread)> on_thread_start;
};

using SharedRuntime = std::shared_ptr<const Runtime>;

}  // namespace veloran::peers::transport
