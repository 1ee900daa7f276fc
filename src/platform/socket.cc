/*
 * Wraps Linux sockets and an eventfd in objects that own one descriptor each, and turns failed
 * calls into error values. A new descriptor goes straight into its Socket, so an early error
 * return still closes it. connect and wait_for turn their time-out into a deadline and poll for
 * the remainder, so a signal cannot restart the full wait. set_timeouts gives its values to the
 * kernel and also keeps the write limit in write_timeout_, which write_all measures against the
 * whole buffer.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veloran::platform {

namespace {

// Reads errno, so it must come directly after the failing call: a library call in between may
// overwrite the reason.
Error system_failure() { return fail(std::strerror(errno)); }

// For calls that return 0 on success; any other value is taken as a failure with its reason in
// errno.
Status check(int status) {
  if (status != 0) return system_failure();
  return {};
}

sockaddr_in to_sockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(endpoint.port);
  out.sin_addr.s_addr = htonl(endpoint.ip.bits);
  return out;
}

// Only AF_INET is translated. Any other family, such as the AF_UNIX ends of stream_pair, yields a
// default-constructed SocketAddress.
SocketAddress from_sockaddr(const sockaddr_storage& storage) {
  SocketAddress out;
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    out.ipv4 = true;
    out.v4 = {Ipv4{ntohl(in.sin_addr.s_addr)}, ntohs(in.sin_port)};
  }
  return out;
}

// The option's length is taken from T, so the argument's type matters: the flag setters below pass
// 1 or 0 as int, because a bool would hand the kernel a single byte.
template <class T>
Status option(int fd, int level, int name, T value) {
  return check(::setsockopt(fd, level, name, &value, sizeof value));
}

// Splits the time because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us.
// Zero gives an all-zero timeval, which the kernel reads as no time-out.
timeval to_timeval(Milliseconds ms) {
  timeval out{};
  out.tv_sec = static_cast<time_t>(ms.count() / 1000);
  out.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return out;
}

// Rounds up, so 300 us left becomes 1 ms and poll does not give up before the deadline. A deadline
// already passed gives 0, since a negative value would make poll wait for ever, and the upper
// bound keeps the count within int.
int poll_timeout(std::chrono::steady_clock::duration left) {
  const auto ms = std::chrono::ceil<Milliseconds>(left).count();
  return ms <= 0 ? 0 : ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

Result<WakeUp> WakeUp::create() {
  // Non-blocking, so that signal can never stall the thread that raises the flag.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return system_failure();
  return WakeUp(fd);
}

// A moved-from object holds -1 and closes nothing.
WakeUp::~WakeUp() {
  if (fd_ >= 0) ::close(fd_);
}

// Adds one to the eventfd's counter. Nothing here reads the counter back, so it stays above zero
// and the descriptor stays readable for every waiter. The write's result can be ignored when the
// counter is full, because the flag is then already up.
void WakeUp::signal() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

bool WakeUp::wait_for(Milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, poll_timeout(deadline - std::chrono::steady_clock::now()));
    if (ready > 0) return true;
    // Zero means the time ran out. After a signal the loop polls again, but only for what is left
    // until the deadline.
    if (ready == 0 || errno != EINTR) return false;
  }
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-assignment would close the very descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    write_timeout_ = other.write_timeout_;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number makes a second close, or the destructor after it, harmless; the system
  // may by then have given the same number to another file.
  fd_ = -1;
}

Result<Socket> Socket::tcp() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_failure();
  return Socket(fd);
}

Result<Socket> Socket::udp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_failure();
  return Socket(fd);
}

Result<std::pair<Socket, Socket>> Socket::stream_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return system_failure();
  return std::pair<Socket, Socket>(Socket(fds[0]), Socket(fds[1]));
}

Result<Socket> Socket::connect_local(const std::string& path, Milliseconds timeout) {
  sockaddr_un address{};
  // The strict bound leaves room for the terminating zero, which the zeroed structure supplies:
  // with a sun_path of 108 bytes, 107 is the longest path accepted.
  if (path.empty() || path.size() >= sizeof address.sun_path) return fail("socket path too long").about(path);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_failure();
  // Takes ownership before the first step that can return early.
  Socket socket(fd);
  // A local connect waits only while the listener's queue is full, bounded by the send
  // time-out.
  VL_TRY(socket.set_timeouts(timeout, timeout));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EAGAIN || errno == EINPROGRESS) return fail("connect timed out").about(path);
    return fail("connect " + path + ": " + std::strerror(errno));
  }
  return socket;
}

Status Socket::set_reuse_address() { return option(fd_, SOL_SOCKET, SO_REUSEADDR, 1); }

Status Socket::set_nonblocking(bool on) {
  // The current flags are read first so that only O_NONBLOCK changes.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return system_failure();
  return check(::fcntl(fd_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0 ? -1 : 0);
}

Status Socket::set_no_delay() { return option(fd_, IPPROTO_TCP, TCP_NODELAY, 1); }

Status Socket::set_timeouts(Milliseconds read, Milliseconds write) {
  VL_TRY(option(fd_, SOL_SOCKET, SO_RCVTIMEO, to_timeval(read)));
  VL_TRY(option(fd_, SOL_SOCKET, SO_SNDTIMEO, to_timeval(write)));
  // Recorded only after the kernel has accepted both limits. write_all works from this copy and
  // never asks the kernel.
  write_timeout_ = write;
  return {};
}

Status Socket::set_buffer_sizes(int bytes) {
  VL_TRY(option(fd_, SOL_SOCKET, SO_SNDBUF, bytes));
  return option(fd_, SOL_SOCKET, SO_RCVBUF, bytes);
}

Status Socket::bind(const Ipv4Endpoint& local) {
  const sockaddr_in address = to_sockaddr(local);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return system_failure().context("bind " + to_text(local));
  }
  return {};
}

Status Socket::listen(int backlog) { return check(::listen(fd_, backlog)); }

Result<std::optional<Accepted>> Socket::accept() {
  // A readiness check first: a failing accept4 sets up a whole socket before it finds
  // the queue empty, and an idle node asks on every pass.
  pollfd entry{fd_, POLLIN, 0};
  // Only a clear "nothing waiting" returns here; if poll itself fails, accept4 below reports the
  // reason.
  if (::poll(&entry, 1, 0) == 0) return std::optional<Accepted>();
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  while (true) {
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    // The new socket is in blocking mode whatever the listener's mode, and its write time-out
    // starts at zero, so limits have to be set on it separately.
    if (fd >= 0) return std::optional<Accepted>(Accepted{Socket(fd), from_sockaddr(storage)});
    if (errno == EINTR) continue;
    // A connection seen by poll can be gone by now, taken by another thread or dropped by its
    // peer. That counts as nothing waiting, not as an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Accepted>();
    return system_failure();
  }
}

Status Socket::connect(const Ipv4Endpoint& remote, Milliseconds timeout, const WakeUp* wake) {
  Status connected = connect_within(remote, timeout, wake);
  if (!connected.ok()) return std::move(connected).error().context("connect " + to_text(remote));
  return {};
}

// Starts the connection in non-blocking mode, so that poll can watch the socket, the deadline and
// the wake-up together. A connection completed at once skips the wait.
Status Socket::connect_within(const Ipv4Endpoint& remote, Milliseconds timeout, const WakeUp* wake) {
  VL_TRY(set_nonblocking(true));
  const sockaddr_in address = to_sockaddr(remote);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return system_failure();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // poll ignores an entry whose descriptor is -1, so no separate path is needed without a
      // wake-up.
      pollfd entries[2] = {{fd_, POLLOUT, 0}, {wake != nullptr ? wake->fd() : -1, POLLIN, 0}};
      const int ready = ::poll(entries, 2, poll_timeout(deadline - std::chrono::steady_clock::now()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return system_failure();
      // Looked at before the connection's result: when both are ready in the same poll,
      // cancellation wins.
      if (entries[1].revents & POLLIN) return fail("cancelled");
      if (ready == 0) return fail("connect timed out");
      break;
    }
    // A socket becomes writable when the attempt fails as well as when it succeeds; SO_ERROR tells
    // which, for instance a refused connection.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return system_failure();
    if (error != 0) return fail(std::strerror(error));
  }
  return set_nonblocking(false);
}

Result<std::size_t> Socket::read_some(char* buffer, std::size_t size) {
  while (true) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // On a blocking socket this means that the kernel's receive limit ran out; on a non-blocking
    // one, that no data is there yet.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("read timed out");
    return system_failure();
  }
}

// One send may take only part of the buffer, so the view shrinks by what was accepted: 10 bytes
// with 4 taken leave 6 for the next round. On failure some bytes may already have gone out, and
// the caller is not told how many.
Status Socket::write_all(std::string_view bytes) {
  const auto deadline = std::chrono::steady_clock::now() + write_timeout_;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // An interrupted or timed-out send passes both branches and is tried again until the
      // deadline check ends the loop.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return system_failure();
    }
    // A peer that reads a byte now and then must not hold the writer for ever.
    if (!bytes.empty() && write_timeout_.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
      return fail("write timed out");
    }
  }
  return {};
}

// The descriptor itself stays open, so its number cannot be reused while another thread is still
// inside a call on it.
void Socket::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<Socket> Socket::duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return system_failure();
  Socket copy(fd);
  // The kernel's time-outs and the blocking mode are shared by both descriptors, but
  // write_timeout_ belongs to each object: a later set_timeouts on one leaves the other's copy as
  // it was.
  copy.write_timeout_ = write_timeout_;
  return copy;
}

Result<SocketAddress> Socket::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return system_failure();
  return from_sockaddr(storage);
}

Result<SocketAddress> Socket::remote_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return system_failure();
  return from_sockaddr(storage);
}

Status Socket::join_multicast(Ipv4 group, Ipv4 interface) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = htonl(group.bits);
  request.imr_interface.s_addr = htonl(interface.bits);
  return option(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, request);
}

Status Socket::set_multicast_interface(Ipv4 interface) {
  in_addr address{};
  address.s_addr = htonl(interface.bits);
  return option(fd_, IPPROTO_IP, IP_MULTICAST_IF, address);
}

Status Socket::set_multicast_ttl(int ttl) { return option(fd_, IPPROTO_IP, IP_MULTICAST_TTL, ttl); }
Status Socket::set_multicast_loop(bool on) { return option(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0); }
Status Socket::set_broadcast(bool on) { return option(fd_, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }
Status Socket::set_ttl(int ttl) { return option(fd_, IPPROTO_IP, IP_TTL, ttl); }

// A datagram goes out whole or not at all, so there is no loop for a remainder.
Status Socket::send_to(std::string_view bytes, const Ipv4Endpoint& to) {
  const sockaddr_in address = to_sockaddr(to);
  if (::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) < 0) {
    return system_failure().context("send to " + to_text(to));
  }
  return {};
}

Result<std::optional<Datagram>> Socket::receive_from(char* buffer, std::size_t size) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  while (true) {
    // MSG_TRUNC reports the datagram's own length, so an oversize one is recognised.
    const ssize_t n = ::recvfrom(fd_, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&storage), &length);
    // The size may exceed the buffer: a 1500-byte datagram read into 1200 bytes reports 1500, with
    // only 1200 stored. Compare the two before using the contents. An empty datagram is a result
    // of size 0, distinct from nothing waiting.
    if (n >= 0) return std::optional<Datagram>(Datagram{static_cast<std::size_t>(n), from_sockaddr(storage)});
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Datagram>();
    return system_failure();
  }
}

}  // namespace veloran::platform
