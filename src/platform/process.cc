/*
 * Answers questions about the process with direct calls to getpid, isatty and getenv, keeping no
 * state between calls.
 */
#include "platform/process.h"

#include <unistd.h>

#include <cstdlib>

namespace veloran::platform {

namespace {

// An empty value comes back as null, so local_app_data moves on to its next choice.
const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

bool output_is_console() { return ::isatty(STDOUT_FILENO) == 1; }

Result<std::string> local_app_data() {
  if (const char* local = variable("LOCALAPPDATA")) return std::string(local);
  if (const char* data_home = variable("XDG_DATA_HOME")) return std::string(data_home);
  if (const char* home = variable("HOME")) return std::string(home) + "/.local/share";
  return fail("LOCALAPPDATA");
}

}  // namespace veloran::platform
