/*
 * Fills a buffer from getrandom, looping until it is full or a real error ends it.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace veloran::platform {

Status fill_random(char* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(data + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error("getrandom: " + std::generic_category().message(errno));
    }
    // getrandom may return fewer bytes than asked; the next call continues after them.
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace veloran::platform
