// Private directories: the folders that hold profiles and their keys.
#pragma once

#include <string>

#include "lib/error.h"

namespace veloran::profile {

// Creates the directory (mode 0700; with its missing parents when `recursive`; without
// it the directory must not exist yet, and an existing one fails with the system's
// error). Then the path itself, not followed if it is a link, must be a directory that
// belongs to this user and that neither group nor others may write to: else
// "directory", whose first cause is the path and why ("<path>: a symbolic link"). An
// existing directory passes only under the same rule.
Status private_dir(const std::string& path, bool recursive);

// The path with the folder that holds it resolved to its real path (links, "." and
// ".." gone) and its last component kept as it is, so that a link in the last place is
// still seen as a link. Profiles are opened through this form: SQLite refuses a link in
// any component of a path it opens. The holding folder must exist.
Result<std::string> resolve_holder(const std::string& path);

}  // namespace veloran::profile
