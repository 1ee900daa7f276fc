// Reading and atomically replacing small files that are rewritten often (the peer
// contacts). A symbolic link in the file's place is refused, never followed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace veloran::platform {

// The first `max` bytes of the file (all of it when shorter); the system's error when it
// cannot be opened (missing, a link, no access) or read.
Result<std::string> read_prefix(const std::filesystem::path& path, std::size_t max);

// Writes the bytes to `temporary` (created or truncated, mode 0600), flushes them to
// stable storage and moves the file over `target`, so that `target` always holds either
// its old or its new content. The system's error on any failure.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                    std::string_view bytes);

}  // namespace veloran::platform
