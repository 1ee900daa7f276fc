// Names the calling thread as tools (top, gdb, /proc) show it.
#pragma once

#include <string_view>

namespace veloran::platform {

// At most 15 bytes are kept; failures are ignored, a name is only a label.
void name_thread(std::string_view name);

}  // namespace veloran::platform
