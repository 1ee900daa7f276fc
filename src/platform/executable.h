// The running program's own file.
#pragma once

#include <string>

#include "lib/error.h"

namespace veloran::platform {

// Absolute path of the running executable (/proc/self/exe), or the system's error.
Result<std::string> executable_path();

}  // namespace veloran::platform
