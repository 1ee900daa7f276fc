/*
 * Creates directories that only their owner may write to, and resolves the folder holding a path
 * while leaving the last name as given.
 */
#include "profile/directory.h"

#include <filesystem>

#include "platform/files.h"

namespace veloran::profile {

Status private_dir(const std::string& path, bool recursive) {
  VL_TRY(platform::create_directory(path, recursive));
  VL_ASSIGN(const platform::FileStatus status, platform::file_status(path));
  // Anyone else who may write here could swap a file of the profile for their own.
  const std::string why = platform::why_untrusted(status, platform::FileType::directory, 022);
  if (!why.empty()) return fail("directory").about(path + ": " + why);
  return {};
}

// The last component is not resolved, so a symbolic link there stays visible to the caller, and it
// need not exist yet.
Result<std::string> resolve_holder(const std::string& path) {
  std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();  // "a/b/" names "a/b"
  }
  const std::string name = normal.filename().string();
  // Such a path, like "/" or "..", has no name of its own to keep, so it is resolved whole.
  if (name.empty() || name == "." || name == "..") return platform::real_path(normal.string());
  // A bare name such as "a" lies in the current directory.
  const std::filesystem::path holder = normal.has_parent_path() ? normal.parent_path() : ".";
  VL_ASSIGN(const std::string real_holder, platform::real_path(holder.string()));
  return (std::filesystem::path(real_holder) / name).string();
}

}  // namespace veloran::profile
