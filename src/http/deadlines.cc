#include "http/deadlines.h"

#include <algorithm>

#include "platform/local_socket.h"
#include "platform/thread_name.h"

namespace veloran::http {

Deadlines::Deadlines(std::chrono::milliseconds limit) : limit_(limit), thread_([this] { run(); }) {}

Deadlines::~Deadlines() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void Deadlines::add(const void* connection, int socket) {
  std::unique_lock<std::mutex> hold(mutex_);
  watched_[connection] = Watched{socket, Clock::now() + limit_};
  wake(hold);
}

void Deadlines::restart(const void* connection) {
  std::unique_lock<std::mutex> hold(mutex_);
  const auto found = watched_.find(connection);
  if (found == watched_.end()) return;
  found->second.deadline = Clock::now() + limit_;
  wake(hold);
}

void Deadlines::wake(std::unique_lock<std::mutex>& hold) {
  // Every deadline is set `limit_` ahead of its setting, so a new one is never due
  // before the one the thread already waits for: only a thread that waits for none
  // needs waking. This keeps a busy server's requests from waking it each time.
  if (!idle_) return;
  idle_ = false;
  hold.unlock();
  changed_.notify_one();
}

void Deadlines::clear(const void* connection) {
  const std::lock_guard<std::mutex> hold(mutex_);
  const auto found = watched_.find(connection);
  if (found != watched_.end()) found->second.deadline.reset();
}

void Deadlines::forget(const void* connection) {
  const std::lock_guard<std::mutex> hold(mutex_);
  watched_.erase(connection);
}

void Deadlines::run() {
  platform::name_thread("api deadlines");
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& [connection, watched] : watched_) {
      if (!watched.deadline) continue;
      if (*watched.deadline <= now) {
        // Under the lock that `forget` takes: the server closes the socket only after
        // forgetting it, so this is still that connection's socket.
        platform::shut_down(watched.socket);
        watched.deadline.reset();
        continue;
      }
      next = next ? std::min(*next, *watched.deadline) : *watched.deadline;
    }
    idle_ = !next;
    if (next) {
      changed_.wait_until(hold, *next);
    } else {
      changed_.wait(hold);
    }
  }
}

}  // namespace veloran::http
