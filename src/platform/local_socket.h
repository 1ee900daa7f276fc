// Stream sockets named by a path of the file system, for this user's processes only:
// the listener of the private API and what it learns of a connected peer.
//
// Error words of LocalListener::open, in the order checked: "socket path too long"
// (the path does not fit a socket address; never cut), "socket in use" (a socket that
// accepts connections is there), "not our socket" (something else is there: another
// file, or a socket of another user), then the system's errors of removing a stale
// socket, bind, chmod and listen. The words stay the message, with the path as cause.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lib/error.h"

namespace veloran::platform {

// The process at the other end of a local connection, as the kernel saw it connect.
struct PeerCredentials {
  std::int64_t process = 0;
  std::uint32_t user = 0;
};

// The credentials of the peer of a connected local stream socket.
Result<PeerCredentials> peer_credentials(int fd);

// Ends both directions of a connected socket that stays open: whoever reads it next
// (its owner included) sees the end, a write fails. For ending a connection that
// another thread serves; the descriptor must still be open.
void shut_down(int fd);

class LocalListener {
 public:
  // Binds a socket at `path`, makes it readable and writable by this user only (0600)
  // before it listens, and listens. A socket of this user that refuses connections (left
  // by a process that died) is replaced; anything else at the path is kept and refused.
  // The caller checks that the folder is private first: the permission change follows
  // the bind.
  static Result<LocalListener> open(const std::string& path, int backlog);

  LocalListener(LocalListener&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), device_(other.device_),
        inode_(other.inode_) {}
  LocalListener& operator=(LocalListener&&) = delete;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  // Closes the socket and removes its file, but only while the path still names the
  // file this listener made (same device and inode): never a successor's.
  ~LocalListener();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  LocalListener(int fd, std::string path, std::uint64_t device, std::uint64_t inode)
      : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}

  int fd_ = -1;
  std::string path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace veloran::platform
