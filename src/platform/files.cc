/*
 * Wraps POSIX file calls so that a failure comes back as an error naming the call and the path.
 * replace, and create_new on request, flush the file's bytes and then its parent folder, because a
 * new name survives a crash only once the folder is flushed too; write_private and
 * rename_replacing flush neither. Descriptors are closed by their owner on early returns, and
 * opened close-on-exec so that no started program inherits them.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/os_error.h"

namespace veloran::platform {

namespace {

// Closes the descriptor when dropped.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result: a failed close can be a failed write-back.
  int close() {
    const int result = ::close(fd_);
    // Cleared even after a failure: Linux has released the number by then, and a second close
    // could hit a descriptor another thread just opened.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// A bare name such as "node.db" has an empty parent, which open would refuse, so "." stands for
// it; "/a/b" gives "/a".
std::string parent_of(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

FileStatus status_of(const struct stat& info) {
  FileStatus status;
  if (S_ISREG(info.st_mode)) {
    status.type = FileType::regular;
  } else if (S_ISDIR(info.st_mode)) {
    status.type = FileType::directory;
  } else if (S_ISLNK(info.st_mode)) {
    status.type = FileType::symlink;
  }
  status.size = static_cast<std::uint64_t>(info.st_size);
  status.owner = static_cast<std::uint32_t>(info.st_uid);
  status.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
  status.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  return status;
}

Status write_all(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error("write", path, errno);
    }
    // A write may take only a part: 4 of 10 bytes leave 6 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status fill_and_flush(Descriptor& file, const std::string& path, std::string_view bytes, bool sync_folder) {
  VL_TRY(write_all(file.get(), path, bytes));
  if (::fsync(file.get()) != 0) return os_error("fsync", path, errno);
  if (file.close() != 0) return os_error("close", path, errno);
  return sync_folder ? sync_directory(parent_of(path)) : Status();
}

}  // namespace

Status create_new(const std::string& path, std::string_view bytes, bool sync_folder) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return os_error("create", path, errno);
  // A failed folder flush counts too: the file is then removed although its own bytes were already
  // flushed.
  Status filled = fill_and_flush(file, path, bytes, sync_folder);
  // O_EXCL made this name ours, so removing it cannot touch anybody else's file.
  if (!filled.ok()) ::unlink(path.c_str());
  return filled;
}

Status sync_directory(const std::string& path) {
  Descriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return os_error("open", path, errno);
  if (::fsync(directory.get()) != 0) return os_error("fsync", path, errno);
  return {};
}

// Others who open `path` find the old content or the new, never a mix, because rename swaps the
// name in one step after the flush. Both names must be on one filesystem. An error before the
// rename leaves `path` as it was; an error from the folder flush comes after the swap.
Status replace(const std::string& path, const std::string& temporary, std::string_view bytes) {
  Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return os_error("create", temporary, errno);
  VL_TRY(write_all(file.get(), temporary, bytes));
  if (::fsync(file.get()) != 0) return os_error("fsync", temporary, errno);
  if (file.close() != 0) return os_error("close", temporary, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return os_error("rename", path, errno);
  return sync_directory(parent_of(path));
}

Result<FileType> file_type(const std::string& path) {
  VL_ASSIGN(const FileStatus status, file_status(path));
  return status.type;
}

Result<FileStatus> file_status(const std::string& path, bool follow) {
  struct stat info {};
  if (follow) {
    if (::stat(path.c_str(), &info) != 0) return os_error("stat", path, errno);
  } else if (::lstat(path.c_str(), &info) != 0) {
    return os_error("lstat", path, errno);
  }
  return status_of(info);
}

Result<std::optional<FileStatus>> entry_status(const std::string& folder, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return os_error("fstatat", name, EINVAL);
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.get() < 0) {
    // A missing folder, or a link or file in its place, means no entry rather than an error.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<FileStatus>();
    return os_error("open", folder, errno);
  }
  struct stat info {};
  // Looked up through the open descriptor, so the entry belongs to the folder opened above even if
  // the path is swapped meanwhile.
  if (::fstatat(directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<FileStatus>();
    return os_error("fstatat", folder + "/" + name, errno);
  }
  return std::optional<FileStatus>(status_of(info));
}

Result<bool> exists(const std::string& path) {
  struct stat info {};
  // lstat, so a dangling link exists too: its name is taken.
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return os_error("lstat", path, errno);
}

std::uint32_t current_user() { return static_cast<std::uint32_t>(::geteuid()); }

// Returns the first objection, or an empty text when there is none; only the mode bits in
// open_bits count. With open_bits 077, mode 0640 leaves 040 and gives "mode 0640 lets others read
// it"; with 022 it leaves 0 and raises no objection.
std::string why_untrusted(const FileStatus& status, FileType wanted, std::uint32_t open_bits) {
  if (status.type == FileType::symlink) return "a symbolic link";
  if (status.type != wanted) return wanted == FileType::directory ? "not a directory" : "not a regular file";
  if (status.owner != current_user()) return "owned by uid " + std::to_string(status.owner);
  const std::uint32_t open = status.mode & open_bits;
  if (open == 0) return {};
  std::string mode = "0000";
  for (int digit = 0; digit < 4; ++digit) {
    mode[3 - digit] = static_cast<char>('0' + ((status.mode >> (3 * digit)) & 07));
  }
  const char* what = (open & 044) != 0 ? "read it" : (open & 022) != 0 ? "write to it" : "run it";
  return "mode " + mode + " lets others " + what;
}

// A file over the limit is no error here: the result then holds limit + 1 bytes, and its length
// tells the caller.
Result<std::string> read_file(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: opening a pipe for reading must not wait for a writer.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return os_error("open", path, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return os_error("fstat", path, errno);
  if (!S_ISREG(info.st_mode)) return Error::storage("read " + path + ": not a regular file");
  // Limit 100 and size 500 give 101 bytes; size 40 gives 40. limit + 1 is at most the file's size
  // here, so it cannot overflow.
  const std::size_t capacity =
      limit < static_cast<std::uint64_t>(info.st_size) ? limit + 1 : static_cast<std::size_t>(info.st_size);
  std::string bytes(capacity, '\0');
  std::size_t filled = 0;
  for (;;) {
    // One byte past a full buffer tells whether the file grew after fstat.
    char probe = 0;
    const bool full = filled == capacity;
    const ssize_t got = full ? ::read(file.get(), &probe, 1)
                             : ::read(file.get(), bytes.data() + filled, capacity - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error("read", path, errno);
    }
    // Also reached early when the file shrank after fstat; the resize below then cuts the unused
    // zeros.
    if (got == 0) break;
    if (full) {
      if (capacity > limit) break;  // already over the limit: the caller refuses it
      return Error::storage("read " + path + ": file changed while read");
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

Status create_directory(const std::string& path, bool recursive) {
  if (recursive) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && parent != path) {
      VL_ASSIGN(const bool parent_exists, exists(parent.string()));
      // For "a/b/c" with none of them present, this makes "a" and then "a/b", each flushed into
      // its parent before the next level starts.
      if (!parent_exists) VL_TRY(create_directory(parent.string(), true));
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // A recursive call accepts a name that exists, even one another process made a moment ago; a
    // plain call reports it.
    if (recursive && errno == EEXIST) return {};
    return os_error("mkdir", path, errno);
  }
  return sync_directory(parent_of(path));
}

// The kernel checks and renames in one step, so a name that appears at the last moment is refused,
// not overwritten. After an error from the folder flush the rename has already happened.
Status rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return os_error("rename " + from + " to", to, errno);
  }
  return sync_directory(parent_of(to));
}

// link never replaces a name, and `existing` stays as a second name of the same file. Both must be
// on one filesystem.
Status link_no_replace(const std::string& existing, const std::string& to) {
  if (::link(existing.c_str(), to.c_str()) != 0) return os_error("link " + existing + " to", to, errno);
  return sync_directory(parent_of(to));
}

Status write_private(const std::string& path, std::string_view bytes) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return os_error("create", path, errno);
  Status written = write_all(file.get(), path, bytes);
  if (written.ok() && file.close() != 0) written = os_error("close", path, errno);
  // O_EXCL made this name ours, so removing it cannot touch anybody else's file.
  if (!written.ok()) ::unlink(path.c_str());
  return written;
}

Status rename_replacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error("rename " + from + " to", to, errno);
  return {};
}

Status restrict_directory(const std::string& path) {
  Descriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.get() < 0) return os_error("open", path, errno);
  // Changed through the descriptor, so the mode lands on the directory that was opened, not on
  // whatever the path names by now.
  if (::fchmod(directory.get(), 0700) != 0) return os_error("chmod", path, errno);
  return {};
}

Status remove_file(const std::string& path) {
  // A missing name counts as removed. An empty directory is deleted as well.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return os_error("remove", path, errno);
  return {};
}

Status remove_tree(const std::string& path) {
  std::error_code error;
  // Links inside the tree are deleted, not followed, and a missing path is a success.
  std::filesystem::remove_all(path, error);
  if (error) return os_error("remove", path, error.value());
  return {};
}

Result<std::string> real_path(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return os_error("realpath", path, errno);
  return std::string(resolved.get());
}

Result<TemporaryDirectory> TemporaryDirectory::create(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six X in the string itself and creates the directory with mode 0700. With
  // TMPDIR unset or empty and prefix "run-", the path is "/tmp/run-" plus six characters.
  if (::mkdtemp(path.data()) == nullptr) return os_error("mkdtemp", path, errno);
  return TemporaryDirectory(std::move(path));
}

TemporaryDirectory::~TemporaryDirectory() {
  // Nothing can be done about a failed removal while the owner goes away.
  if (!path_.empty()) (void)remove_tree(path_);
}

}  // namespace veloran::platform
