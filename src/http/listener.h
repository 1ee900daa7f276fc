// The private API's transport: HTTP/1.1 over a local stream socket of this user.
//
// Each complete request becomes an http::Request sent, in arrival order, on the request
// channel that the run loop drains; its connection then waits, suspended and without
// any time limit, until the run loop answers on the request's reply channel or drops
// the request (the connection is then closed without a reply).
//
// What the transport decides itself:
//   - a request carries a body exactly when it has a Content-Length or
//     Transfer-Encoding header (so "POST" with an empty body is a write);
//   - `path` is the request target without its query, exactly as sent (no
//     percent-decoding, so an encoded "/" never splits a segment);
//   - `binary` holds when the Accept header names "application/octet-stream";
//   - `client` is "<user id>:<process id>" of the connecting process (SO_PEERCRED);
//   - replies carry "Content-Type: application/json" or "application/octet-stream"
//     (none for an empty body).
// Refused before the run loop sees them: a connection from a process of another user
// (not root) is closed without a reply; request line and headers over `max_head`
// bytes (431 or 414 from the server library), a body over `max_body` (413 when its
// declared length says so; a chunked body is cut off by closing the connection where
// it passes the bound), a request channel that is full (503 {"error":"busy"}). A connection silent for `read_timeout`
// while its request is read is closed; one above `max_connections` is not accepted.
//
// Error words of listen, in the order checked: profile::private_dir's for the socket's
// folder ("directory"), platform::LocalListener::open's, "http server" (the server
// library could not start).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/message.h"
#include "lib/channel.h"
#include "lib/error.h"

namespace veloran::http {

// A little above the largest request the API takes (an action of 300000 bytes), so that
// the API itself answers "oversize" for the bodies in between.
inline constexpr std::size_t max_body = 300000 + 4096;
inline constexpr std::size_t max_head = 16384;
// Above the API's own caps of parked requests (136), with room for reads.
inline constexpr unsigned max_connections = 256;
inline constexpr std::chrono::seconds read_timeout{10};
inline constexpr std::size_t request_queue = 256;

class Listener;

// Serves the socket at `path` (see the error words above). The folder of `path` must be
// private to this user; it is created (0700) when missing.
Result<Listener> listen(const std::string& path);

class Listener {
 public:
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Stops serving: closes every connection (a suspended one without a reply), closes
  // the request channel and removes the socket file while it is still this one's.
  ~Listener();

  // The requests, for the run loop; it lives as long as the Listener, which must
  // therefore outlive every use of it. It closes only when the listener stops.
  Receiver<Request>& requests() { return requests_; }

  struct Server;  // the server library's side; internal

 private:
  friend Result<Listener> listen(const std::string& path);
  Listener(std::unique_ptr<Server> server, Receiver<Request> requests);

  std::unique_ptr<Server> server_;
  Receiver<Request> requests_;
};

// Asks the server at `path` for "/node/v1/health" within `timeout` for connecting and
// for each read and write: success only on status 204. Error words: the connection's
// ("socket path too long", "connect timed out", the system's), "read timed out",
// "health: no answer" (closed before a status line), "health: status <code>".
Status health(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace veloran::http
