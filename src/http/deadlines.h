// Deadlines of the requests that a server is reading: a connection whose request is not
// in, head and body, within the deadline is ended, however slowly its bytes trickle in,
// so that a slow sender cannot hold one of the few connections for ever.
//
// A deadline runs from the moment its connection is free for a request (accepted, or
// its last request ended) until the request is read in full; a request read in full
// and waiting for its reply, however long, has none. Ending a connection shuts its
// socket down: the server's next read of it sees the end and closes it without a reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace veloran::http {

class Deadlines {
 public:
  // Starts the thread that ends the late connections; it is joined when the watcher is
  // dropped.
  explicit Deadlines(std::chrono::milliseconds limit);
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;
  ~Deadlines();

  // A new connection, free for its first request, served on `socket`, which must stay
  // open until `forget`.
  void add(const void* connection, int socket);
  // Its request ended: the deadline of the next one runs from now.
  void restart(const void* connection);
  // Its request is read in full: no deadline until `restart`.
  void clear(const void* connection);
  // It is closed: never touched again. Unknown connections are ignored by all calls.
  void forget(const void* connection);

 private:
  using Clock = std::chrono::steady_clock;

  struct Watched {
    int socket = -1;
    std::optional<Clock::time_point> deadline;
  };

  void run();
  // Wakes the thread if it waits for no deadline; releases the lock.
  void wake(std::unique_lock<std::mutex>& hold);

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool idle_ = false;  // the thread waits for no deadline
  std::unordered_map<const void*, Watched> watched_;
  std::thread thread_;  // last: starts once everything it reads is there
};

}  // namespace veloran::http
