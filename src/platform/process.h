// What the running process learns of itself from the system: its identifier, whether
// its output goes to a terminal, and where this user's application data lives.
#pragma once

#include <cstdint>
#include <string>

#include "lib/error.h"

namespace veloran::platform {

std::uint64_t process_id();

// Whether standard output is a terminal (a person may be reading it).
bool output_is_console();

// The folder that holds this user's application data: $LOCALAPPDATA when set, else
// $XDG_DATA_HOME, else $HOME/.local/share. "LOCALAPPDATA" when none of them is set
// (an empty value counts as unset).
Result<std::string> local_app_data();

}  // namespace veloran::platform
