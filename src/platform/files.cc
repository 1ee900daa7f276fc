#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace veloran::platform {

namespace {

Error system_error(std::string_view operation, const std::string& path, int code) {
  return Error::storage(std::string(operation) + " " + path + ": " + std::generic_category().message(code));
}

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
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::string parent_of(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

Status write_all(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_error("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status fill_and_flush(Descriptor& file, const std::string& path, std::string_view bytes) {
  VL_TRY(write_all(file.get(), path, bytes));
  if (::fsync(file.get()) != 0) return system_error("fsync", path, errno);
  if (file.close() != 0) return system_error("close", path, errno);
  return sync_directory(parent_of(path));
}

}  // namespace

Status create_new(const std::string& path, std::string_view bytes) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return system_error("create", path, errno);
  Status filled = fill_and_flush(file, path, bytes);
  // O_EXCL made this name ours, so removing it cannot touch anybody else's file.
  if (!filled.ok()) ::unlink(path.c_str());
  return filled;
}

Status sync_directory(const std::string& path) {
  Descriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return system_error("open", path, errno);
  if (::fsync(directory.get()) != 0) return system_error("fsync", path, errno);
  return {};
}

Result<std::string> read_prefix(const std::string& path, std::size_t max) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return system_error("open", path, errno);
  std::string out;
  char buffer[65536];
  while (out.size() < max) {
    const ssize_t n = ::read(file.get(), buffer, std::min(sizeof buffer, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("read", path, errno);
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Status replace(const std::string& path, const std::string& temporary, std::string_view bytes) {
  Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return system_error("create", temporary, errno);
  VL_TRY(write_all(file.get(), temporary, bytes));
  if (::fsync(file.get()) != 0) return system_error("fsync", temporary, errno);
  if (file.close() != 0) return system_error("close", temporary, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return system_error("rename", path, errno);
  return sync_directory(parent_of(path));
}

Result<FileType> file_type(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return system_error("lstat", path, errno);
  if (S_ISREG(info.st_mode)) return FileType::regular;
  if (S_ISDIR(info.st_mode)) return FileType::directory;
  if (S_ISLNK(info.st_mode)) return FileType::symlink;
  return FileType::other;
}

}  // namespace veloran::platform
