// Files on disk: creation that never replaces anything, flushing to stable storage, and
// a path's own type without following a symbolic link.
//
// Every error is a storage error whose reason names the operation, the path and the
// system's message ("create /x/rounds.sqlite: File exists").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace veloran::platform {

// Creates the file, which must not exist (a symbolic link in its place counts as
// existing and is not followed), readable and writable by this user only (0600);
// writes `bytes`, flushes the file and then its directory to disk. When writing or
// flushing fails the new file is removed again, so no half-written file is left.
Status create_new(const std::string& path, std::string_view bytes = {});

// Flushes the directory's entries (a created, renamed or removed name) to disk.
Status sync_directory(const std::string& path);

// The first `max` bytes of the file (all of it when shorter). A symbolic link in its
// place is refused, not followed.
Result<std::string> read_prefix(const std::string& path, std::size_t max);

// Writes the bytes to `temporary` (created or truncated, 0600; a symbolic link in its
// place is refused), flushes it, moves it over `path` and flushes the directory, so
// that `path` holds either its old or its new content after any crash.
Status replace(const std::string& path, const std::string& temporary, std::string_view bytes);

enum class FileType { regular, directory, symlink, other };

// The type of the path itself (lstat): a symbolic link is reported, not followed. A
// missing path is an error.
Result<FileType> file_type(const std::string& path);

}  // namespace veloran::platform
