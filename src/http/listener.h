// The private API's transport: HTTP/1.1 over a local stream socket of this user.
//
// The server library has no thread of its own: the thread that takes the requests
// drives it, so a request reaches the run loop and its reply the socket without passing
// between threads (only the watcher of the request deadlines runs beside it). Each complete request is queued, in arrival order, for try_receive and
// receive_for; its connection then waits, suspended and without any time limit, until
// the request's reply channel is answered (from any thread) or the request is dropped
// (the connection is then closed without a reply). A reply is written by the next
// try_receive or receive_for.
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
// it passes the bound), a request when `request_queue` requests wait to be taken (503
// {"error":"busy"}). Closed without a reply: a connection silent for `read_timeout`
// while its request is read, and one whose request is not in, head and body, within
// `request_deadline` of the connection being free for it (accepted, or its last reply
// sent), however its bytes trickle in (http/deadlines.h). No limit runs while a
// request waits for its reply. A connection above `max_connections` is not accepted.
//
// Error words of listen, in the order checked: profile::private_dir's for the socket's
// folder ("directory"), platform::LocalListener::open's, "http server" (the server
// library could not start). Of try_receive and receive_for: "API stopped" (the server
// library failed while serving).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/message.h"
#include "lib/error.h"

namespace veloran::http {

// A little above the largest request the API takes (an action of 300000 bytes), so that
// the API itself answers "oversize" for the bodies in between.
inline constexpr std::size_t max_body = 300000 + 4096;
inline constexpr std::size_t max_head = 16384;
// Above the API's own caps of parked requests (136), with room for reads.
inline constexpr unsigned max_connections = 256;
inline constexpr std::chrono::seconds read_timeout{10};
inline constexpr std::chrono::seconds request_deadline{10};
inline constexpr std::size_t request_queue = 256;

class Listener;

// Serves the socket at `path` (see the error words above). The folder of `path` must be
// private to this user; it is created (0700) when missing. The program always serves
// with the default deadline; tests shorten it.
Result<Listener> listen(const std::string& path, std::chrono::milliseconds deadline = request_deadline);

class Listener {
 public:
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Stops serving: closes every connection (one whose request is queued or suspended
  // without a reply) and removes the socket file while it is still this one's.
  ~Listener();

  // Writes the replies given since the socket was last served (serving it once without
  // waiting, which also takes what has arrived), then hands out the oldest queued
  // request, if any.
  // Only one thread at a time may call try_receive and receive_for.
  Result<std::optional<Request>> try_receive();
  // The oldest queued request at once; else serves the socket until a request is
  // complete or `timeout` has passed (nothing then).
  Result<std::optional<Request>> receive_for(std::chrono::milliseconds timeout);

  struct Server;  // the server library's side; internal

 private:
  friend Result<Listener> listen(const std::string& path, std::chrono::milliseconds deadline);
  explicit Listener(std::unique_ptr<Server> server);
  std::optional<Request> take();

  std::unique_ptr<Server> server_;
};

// Asks the server at `path` for "/node/v1/health" within `timeout` for connecting and
// for each read and write: success only on status 204. Error words: the connection's
// ("socket path too long", "connect timed out", the system's), "read timed out",
// "health: no answer" (closed before a status line), "health: status <code>".
Status health(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace veloran::http
