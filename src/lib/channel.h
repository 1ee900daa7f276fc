// A bounded queue between threads with any number of senders and one receiver: the
// mesh's inbox (every session reader sends, the main thread receives) and each session's
// outgoing queue (the main thread sends, the session's writer receives).
//
// Sending never waits: a full or closed channel refuses the item and drops it. The
// channel closes when its receiver is dropped, when the last sender is dropped, or when
// either end calls close(); items already queued can still be received after the last
// sender went away. Every member is safe to call from any thread.
//
// A channel may carry a wake-up: a callable run on the sending thread, outside the
// channel's lock, after each item it queued and whenever the channel closes, so that a
// receiver that waits on something else (an event loop) learns of it at once. The
// receiver's own close() does not run it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace veloran {

namespace channel_detail {

template <class T>
struct State {
  State(std::size_t capacity, std::function<void()> wake) : capacity(capacity), wake(std::move(wake)) {}
  std::mutex mutex;
  std::condition_variable ready;  // an item arrived or the channel closed
  std::deque<T> items;
  const std::size_t capacity;
  const std::function<void()> wake;  // may be empty
  std::size_t senders = 0;
  bool closed = false;

  void close(bool by_sender) {
    {
      const std::lock_guard<std::mutex> hold(mutex);
      closed = true;
    }
    ready.notify_all();
    if (by_sender) woken();
  }
  void woken() const {
    if (wake) wake();
  }
  std::size_t size() {
    const std::lock_guard<std::mutex> hold(mutex);
    return items.size();
  }
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the item when there is room and the channel is open; otherwise drops it and
  // answers false.
  bool try_send(T&& item) {
    if (!state_) return false;
    {
      const std::lock_guard<std::mutex> hold(state_->mutex);
      if (state_->closed || state_->items.size() >= state_->capacity) return false;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    state_->woken();
    return true;
  }

  std::size_t size() const { return state_ ? state_->size() : 0; }
  void close() {
    if (state_) state_->close(true);
  }

 private:
  void attach() {
    if (!state_) return;
    const std::lock_guard<std::mutex> hold(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last = false;
    {
      const std::lock_guard<std::mutex> hold(state_->mutex);
      last = --state_->senders == 0;
      if (last) state_->closed = true;
    }
    if (last) {
      state_->ready.notify_all();
      state_->woken();
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The oldest item, or nothing when none is queued.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    const std::lock_guard<std::mutex> hold(state_->mutex);
    return take();
  }

  // The oldest item, waiting up to `timeout` for one; nothing after the time-out or once
  // the channel is closed and empty (closed() tells which).
  std::optional<T> receive_for(std::chrono::steady_clock::duration timeout) {
    if (!state_) return std::nullopt;
    std::unique_lock<std::mutex> hold(state_->mutex);
    state_->ready.wait_for(hold, timeout, [&] { return !state_->items.empty() || state_->closed; });
    return take();
  }

  bool closed() const {
    if (!state_) return true;
    const std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const { return state_ ? state_->size() : 0; }
  void close() {
    if (state_) state_->close(false);
  }

 private:
  std::optional<T> take() {  // requires the mutex
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A new open channel holding at most `capacity` items, with the wake-up when given.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, std::function<void()> wake = {}) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity, std::move(wake));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace veloran
