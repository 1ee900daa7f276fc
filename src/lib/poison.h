// A mutex that remembers when a holder left its locked scope by an exception, so that
// data it may have left half-changed is never used again.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace veloran {

class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(other.mutex_), exceptions_(other.exceptions_) { other.mutex_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) mutex_->poisoned_.store(true);
      mutex_->mutex_.unlock();
    }

   private:
    friend PoisonMutex;
    explicit Guard(PoisonMutex* mutex) : mutex_(mutex), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* mutex_;
    int exceptions_;
  };

  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the lock is free; nothing (and the lock released again) when an earlier
  // holder failed. An ordinary return while holding it does not poison.
  std::optional<Guard> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace veloran
