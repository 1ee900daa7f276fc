#include "platform/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veloran::platform {

namespace {

Error system_failure(std::string_view operation, const std::string& path) {
  return fail(std::string(operation) + " " + path + ": " + std::strerror(errno));
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Whether a process still accepts connections on the socket at `path`: true, false
// when the kernel refuses (no one listens), or the system's error.
Result<bool> accepting(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return system_failure("socket", path);
  const sockaddr_un address = address_of(path);
  const int status = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int code = errno;
  ::close(fd);
  if (status == 0 || code == EAGAIN) return true;  // a full backlog still has a listener
  if (code == ECONNREFUSED) return false;
  errno = code;
  return system_failure("connect", path);
}

// Clears the way for a new socket at `path`: nothing there, or a stale socket of ours
// that is removed.
Status make_room(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return system_failure("stat", path);
  }
  if (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) return fail("not our socket").about(path);
  VL_ASSIGN(const bool live, accepting(path));
  if (live) return fail("socket in use").about(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_failure("remove", path);
  return {};
}

}  // namespace

void shut_down(int fd) { (void)::shutdown(fd, SHUT_RDWR); }  // a socket already ended needs nothing

Result<PeerCredentials> peer_credentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return fail(std::string("peer credentials: ") + std::strerror(errno));
  }
  return PeerCredentials{credentials.pid, credentials.uid};
}

Result<LocalListener> LocalListener::open(const std::string& path, int backlog) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return fail("socket path too long").about(path);
  VL_TRY(make_room(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return system_failure("socket", path);
  const sockaddr_un address = address_of(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Error error = system_failure("bind", path);
    ::close(fd);
    return error;
  }
  // From here the file is ours: any failure removes it again.
  const auto undo = [&](std::string_view operation) {
    Error error = system_failure(operation, path);
    ::unlink(path.c_str());
    ::close(fd);
    return error;
  };
  struct stat status {};
  if (::chmod(path.c_str(), 0600) != 0) return undo("chmod");
  if (::lstat(path.c_str(), &status) != 0) return undo("stat");
  if (::listen(fd, backlog) != 0) return undo("listen");
  return LocalListener(fd, path, status.st_dev, status.st_ino);
}

LocalListener::~LocalListener() {
  if (fd_ < 0) return;
  ::close(fd_);
  struct stat status {};
  if (::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace veloran::platform
