/*
 * Finds, checks and, on request, creates the user's key file. user_key settles the path, checks
 * the folder before touching the file, and ends in read_key whether or not a key was just made.
 * Creation goes through a temporary name and a link that cannot replace an existing file, so
 * competing processes agree on one key.
 */
#include "platform/user_key.h"

#include <unistd.h>

#include <string.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "lib/hex.h"
#include "platform/files.h"
#include "platform/random.h"

namespace veloran::platform {

namespace {

// An unset variable and an empty one look the same to the callers.
std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Only this user may change what is inside.
Status check_folder(const std::string& folder) {
  VL_ASSIGN(const FileStatus status, file_status(folder));
  const std::string why = why_untrusted(status, FileType::directory, 022);
  if (!why.empty()) return fail("key folder").context(folder + ": " + why);
  return {};
}

std::string wrong_length(std::uint64_t size) {
  return "length " + std::to_string(size) + ", expected " + std::to_string(user_key_size);
}

Result<std::string> read_key(const std::string& path) {
  VL_ASSIGN(const FileStatus status, file_status(path));
  std::string why = why_untrusted(status, FileType::regular, 077);
  // The length is checked before any key bytes are read.
  if (why.empty() && status.size != user_key_size) why = wrong_length(status.size);
  if (!why.empty()) return fail("key file").context(path + ": " + why);
  VL_ASSIGN(std::string key, read_file(path, user_key_size));
  // The file can change between the status check and the read, so what was actually read is
  // measured again.
  if (key.size() != user_key_size) return fail("key file").context(path + ": " + wrong_length(key.size()));
  return key;
}

// Writes a fresh key under a name of this process and links it into place; when another
// process linked its key first, that one is kept.
Status create_key(const std::string& path) {
  std::string name_bytes(8, '\0');
  VL_TRY(fill_random(name_bytes.data(), name_bytes.size()));
  const std::string own = path + "." + std::to_string(::getpid()) + "-" + to_hex(name_bytes) + ".new";
  std::string key(user_key_size, '\0');
  // An error is held back until the key bytes have been wiped, so failure does not leave them in
  // memory.
  Status made = fill_random(key.data(), key.size());
  if (made.ok()) made = create_new(own, key);
  ::explicit_bzero(key.data(), key.size());
  VL_TRY(made);
  // The temporary name is removed whether or not the link succeeded. A failed link is then
  // forgiven only if a key exists at the path.
  Status linked = link_no_replace(own, path);
  VL_TRY(remove_file(own));
  if (!linked.ok()) {
    VL_ASSIGN(const bool present, exists(path));
    if (!present) return linked;
  }
  return {};
}

}  // namespace

Result<std::string> user_key_path() {
  std::string base = from_environment("XDG_CONFIG_HOME");
  if (base.empty()) {
    const std::string home = from_environment("HOME");
    if (home.empty()) return fail("config home");
    base = home + "/.config";
  }
  return base + "/veloran/keystore.key";
}

Result<std::string> user_key(bool create) {
  VL_ASSIGN(const std::string path, user_key_path());
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (create) VL_TRY(create_directory(folder, true));
  VL_TRY(check_folder(folder));
  if (create) {
    VL_ASSIGN(const bool present, exists(path));
    if (!present) VL_TRY(create_key(path));
  }
  // Reads from the path even after creating, since the key in place may be another process's.
  return read_key(path);
}

}  // namespace veloran::platform
