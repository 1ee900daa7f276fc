// Files on disk: creation that never replaces anything, flushing to stable storage, a
// path's own type without following a symbolic link, bounded reads, private directories
// and renames that never replace.
//
// Every error is a storage error whose reason names the operation, the path and the
// system's message ("create /x/rounds.sqlite: File exists").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error.h"

namespace veloran::platform {

// Creates the file, which must not exist (a symbolic link in its place counts as
// existing and is not followed), readable and writable by this user only (0600);
// writes `bytes`, flushes the file and then (unless `sync_folder` is false: the caller
// flushes the folder once after several files) its directory to disk. When writing or
// flushing fails the new file is removed again, so no half-written file is left.
Status create_new(const std::string& path, std::string_view bytes = {}, bool sync_folder = true);

// Flushes the directory's entries (a created, renamed or removed name) to disk.
Status sync_directory(const std::string& path);

// Writes the bytes to `temporary` (created or truncated, 0600; a symbolic link in its
// place is refused), flushes it, moves it over `path` and flushes the directory, so
// that `path` holds either its old or its new content after any crash.
Status replace(const std::string& path, const std::string& temporary, std::string_view bytes);

enum class FileType { regular, directory, symlink, other };

// The type of the path itself (lstat): a symbolic link is reported, not followed. A
// missing path is an error.
Result<FileType> file_type(const std::string& path);

// What lstat tells of the path itself (or stat of what a link leads to, with `follow`).
struct FileStatus {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  std::uint32_t owner = 0;    // user id
  std::uint32_t mode = 0;     // permission bits only (07777)
  std::int64_t modified = 0;  // last modification, whole seconds since the Unix epoch
};
Result<FileStatus> file_status(const std::string& path, bool follow = false);

// What fstatat tells of the entry `name` (one path component, no "/") of the directory
// `folder`, following no link on the way: the folder is opened with
// O_DIRECTORY|O_NOFOLLOW, so a link or a non-directory in its place counts as no folder,
// and the entry is looked at relative to that descriptor without following a link in
// its place (a link is reported as one). Nothing when there is no such folder or entry
// (a missing name, a link or a non-directory where the folder should be); other
// failures are errors.
Result<std::optional<FileStatus>> entry_status(const std::string& folder, const std::string& name);

// Whether anything (a dangling link included) has this name; other errors of lstat are
// returned.
Result<bool> exists(const std::string& path);

// The effective user id of this process: the owner of what it creates.
std::uint32_t current_user();

// Why a path with this status cannot be trusted as private to this user, or empty when
// it can: "a symbolic link", "not a directory" / "not a regular file" (other than
// `wanted`), "owned by uid N", "mode 0644 lets others read it" (a bit of `open_bits`
// set). Meant for error texts, so the user knows what to repair.
std::string why_untrusted(const FileStatus& status, FileType wanted, std::uint32_t open_bits);

// At most limit + 1 bytes of a regular file, so that a caller can tell "over the limit"
// without reading a huge file whole. The file is opened without following a link in
// its place and checked with fstat after opening: a link, a directory, a pipe or a
// device is refused. The buffer is sized once from that fstat and never grows (a file
// that grows while read gives an error), so secrets read this way leave no copies.
Result<std::string> read_file(const std::string& path, std::size_t limit);

// Creates the directory with mode 0700. With `recursive`, missing parents are created
// the same way and an existing directory is accepted; without it the directory must not
// exist and its parent must. Each new directory is flushed into its parent.
Status create_directory(const std::string& path, bool recursive);

// Renames `from` to `to` in one step, failing when anything exists at `to` (never
// replaces, not even an empty directory), then flushes the directory of `to`.
Status rename_no_replace(const std::string& from, const std::string& to);

// Gives the file `existing` a second name `to`, failing when `to` exists; then flushes
// the directory of `to`. A file is then complete under both names at once.
Status link_no_replace(const std::string& existing, const std::string& to);

// Creates the file, which must not exist (a link in its place is not followed),
// readable and writable by this user only (0600), and writes `bytes` without flushing
// them to disk: for files that are rewritten often and whose loss costs nothing. When
// writing or closing fails the new file is removed again.
Status write_private(const std::string& path, std::string_view bytes);

// Moves `from` over `to` in one step, replacing a file there (rename).
Status rename_replacing(const std::string& from, const std::string& to);

// Takes group and others' rights away from a directory of this user (mode 0700). The
// path itself must be that directory: a link in its place is refused, not followed.
Status restrict_directory(const std::string& path);

// Removes a file or an empty directory; a missing name is no error.
Status remove_file(const std::string& path);

// Removes the directory and everything in it without following links; a missing path
// is no error.
Status remove_tree(const std::string& path);

// The absolute path with every link and "." or ".." resolved (realpath); the path must
// exist.
Result<std::string> real_path(const std::string& path);

// A new directory of this user only (0700) under $TMPDIR, else /tmp, named after
// `prefix` and six random characters. It and everything in it are removed when the
// owner is dropped, whatever happened meanwhile.
class TemporaryDirectory {
 public:
  // The error of mkdtemp.
  static Result<TemporaryDirectory> create(std::string_view prefix);

  TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory();

  const std::string& path() const { return path_; }

 private:
  explicit TemporaryDirectory(std::string path) : path_(std::move(path)) {}

  std::string path_;  // empty once moved from
};

}  // namespace veloran::platform
