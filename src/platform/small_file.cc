/*
 * Reads the start of a file, and replaces a file's content through a temporary one. Both functions
 * hold descriptors in a small owner that closes them on early returns, and both repeat a read or
 * write interrupted by a signal. Replacement keeps a fixed order: write, flush, close, rename,
 * flush the folder.
 */
#include "platform/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veloran::platform {

namespace {

// errno is read while the return value is built, before a Descriptor's destructor can change it by
// calling close().
Error os_error() { return Error::storage(std::strerror(errno)); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  Status close() {
    const int fd = fd_;
    // Cleared before the call, so the destructor does not close the number again, even when
    // close() fails.
    fd_ = -1;
    if (::close(fd) != 0) return os_error();
    return {};
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> read_prefix(const std::filesystem::path& path, std::size_t max) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return os_error();
  std::string out;
  char buffer[65536];
  while (out.size() < max) {
    // The request shrinks to what is left: with max 70000, a full first read of 65536 leaves at
    // most 4464.
    const ssize_t n = ::read(file.get(), buffer, std::min(sizeof buffer, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                    std::string_view bytes) {
  Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return os_error();
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushing before the rename keeps target from naming content that a crash could still lose.
  if (::fsync(file.get()) != 0) return os_error();
  VL_TRY(file.close());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return os_error();
  // The rename itself is durable only once the directory is.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0 || ::fsync(directory.get()) != 0) return os_error();
  return {};
}

}  // namespace veloran::platform
