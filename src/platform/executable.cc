#include "platform/executable.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace veloran::platform {

Result<std::string> executable_path() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return Error("readlink /proc/self/exe: " + std::generic_category().message(errno));
    // A result that fills the buffer may have been cut: try again with more room.
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace veloran::platform
