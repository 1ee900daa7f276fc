// TCP and UDP sockets over IPv4: the only door of the peer mesh to the network.
//
// Every descriptor is opened close-on-exec and closed by its owner's destructor. Sends
// never raise SIGPIPE. Errors carry the system's message, except the few named below;
// those of bind, connect and send_to have the endpoint as context ("bind 0.0.0.0:30444").
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error.h"
#include "platform/net.h"

namespace veloran::platform {

using Milliseconds = std::chrono::milliseconds;

// A flag another thread can raise once to wake every wait on it (connect, sleep).
class WakeUp {
 public:
  static Result<WakeUp> create();
  WakeUp(WakeUp&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WakeUp& operator=(WakeUp&&) = delete;
  WakeUp(const WakeUp&) = delete;
  ~WakeUp();

  // Raises the flag; it stays raised.
  void signal() const;
  // Waits up to `timeout`; true when the flag is raised.
  bool wait_for(Milliseconds timeout) const;
  int fd() const { return fd_; }

 private:
  explicit WakeUp(int fd) : fd_(fd) {}
  int fd_;
};

struct Accepted;
struct Datagram;

class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), write_timeout_(other.write_timeout_) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  static Result<Socket> tcp();
  static Result<Socket> udp();
  // Two connected local stream sockets (no addresses): for tests and benchmarks.
  static Result<std::pair<Socket, Socket>> stream_pair();
  // A stream connected to the local socket at `path`, with `timeout` as its read and
  // write time-outs and as the longest wait for the connection: "connect timed out"
  // (the path as its cause) when the listener's queue stays full that long.
  static Result<Socket> connect_local(const std::string& path, Milliseconds timeout);

  bool valid() const { return fd_ >= 0; }
  void close();

  Status set_reuse_address();
  Status set_nonblocking(bool on);
  Status set_no_delay();
  // Read and write time-outs of every later blocking call (zero: none). write_all uses
  // the write time-out for the whole buffer, not per system call.
  Status set_timeouts(Milliseconds read, Milliseconds write);
  // Asks for send and receive buffers of at least `bytes`.
  Status set_buffer_sizes(int bytes);
  Status bind(const Ipv4Endpoint& local);
  Status listen(int backlog);
  // On a non-blocking listener: the next waiting connection, or nothing.
  Result<std::optional<Accepted>> accept();
  // Connects within `timeout`: the reason is "connect timed out" when it passes,
  // "cancelled" when `wake` is raised first. The socket is left in blocking mode.
  Status connect(const Ipv4Endpoint& remote, Milliseconds timeout, const WakeUp* wake);

  // Up to `size` bytes; 0 at the end of the stream; "read timed out" after the read
  // time-out.
  Result<std::size_t> read_some(char* buffer, std::size_t size);
  // Sends every byte, or fails: "write timed out" when the bytes have not all gone out
  // within the write time-out.
  Status write_all(std::string_view bytes);
  // Ends both directions; wakes any thread blocked on this socket or a duplicate of it.
  // Errors are ignored.
  void shutdown();
  // Another descriptor of the same socket, with the same write time-out.
  Result<Socket> duplicate() const;

  Result<SocketAddress> local_address() const;
  Result<SocketAddress> remote_address() const;

  // UDP options and transfers.
  Status join_multicast(Ipv4 group, Ipv4 interface);
  Status set_multicast_interface(Ipv4 interface);
  Status set_multicast_ttl(int ttl);
  Status set_multicast_loop(bool on);
  Status set_broadcast(bool on);
  Status set_ttl(int ttl);
  Status send_to(std::string_view bytes, const Ipv4Endpoint& to);
  // On a non-blocking socket: the next datagram (cut to `size` bytes, with its full
  // length), or nothing when none waits.
  Result<std::optional<Datagram>> receive_from(char* buffer, std::size_t size);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  Status connect_within(const Ipv4Endpoint& remote, Milliseconds timeout, const WakeUp* wake);

  int fd_ = -1;
  Milliseconds write_timeout_{0};
};

struct Accepted {
  Socket socket;
  SocketAddress remote;
};

struct Datagram {
  std::size_t size = 0;  // the datagram's own length, even when more than was read
  SocketAddress from;
};

}  // namespace veloran::platform
