#include "peers/clock.h"

#include "lib/message.h"

namespace veloran::peers {

namespace {
class SystemClock final : public Clock {
 public:
  Instant instant() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_seconds() const override { return veloran::now(); }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace veloran::peers
