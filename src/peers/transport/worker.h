// A named thread of the mesh whose result its owner takes by joining it. The thread is
// never detached: dropping a Worker joins it, so the owner must first make the body end
// (shut its socket down, close its queue, raise its wake-up).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/error.h"
#include "peers/transport/runtime.h"
#include "platform/thread_name.h"

namespace veloran::peers::transport {

// R is a Result or Status: a body that throws ends with the error "peer worker".
template <class R>
class Worker {
 public:
  Worker() = default;
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept {
    if (this != &other) {
      wait();
      thread_ = std::move(other.thread_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { wait(); }

  // Starts `body` on a thread named `name`; the system's error, under "start thread
  // <name>", when no thread can start.
  static Result<Worker> start(std::string name, SharedRuntime runtime, std::function<R()> body) {
    Worker out;
    out.state_ = std::make_unique<State>();
    State* state = out.state_.get();
    const std::string label = name;  // for the error, as the thread takes the name
    try {
      out.thread_ = std::thread([state, name = std::move(name), runtime = std::move(runtime),
                                 body = std::move(body)]() mutable {
        platform::name_thread(name);
        try {
          if (runtime->on_thread_start) runtime->on_thread_start(name);
          state->result.emplace(body());
        } catch (...) {
          state->result.emplace(fail("peer worker"));
        }
        body = nullptr;  // what the body owns goes before the owner learns it finished
        state->done.store(true, std::memory_order_release);
      });
    } catch (const std::system_error& error) {
      return fail(error.code().message()).context("start thread " + label);
    }
    return out;
  }

  bool running() const { return thread_.joinable(); }
  // True once the body has returned; joining then never waits.
  bool finished() const { return state_ && state_->done.load(std::memory_order_acquire); }

  // Joins the thread and takes its result; requires running().
  R join() {
    thread_.join();
    R result = std::move(*state_->result);
    state_.reset();
    return result;
  }

 private:
  struct State {
    std::atomic<bool> done{false};
    std::optional<R> result;
  };

  void wait() {
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;
  std::unique_ptr<State> state_;
};

}  // namespace veloran::peers::transport
