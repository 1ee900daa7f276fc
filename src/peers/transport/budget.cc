/*
 * Counts bytes in shared atomic counters without a lock. A Permit books bytes through add, a
 * compare-and-swap loop that books the whole amount or nothing, and subtracts what it still holds
 * when it is reduced, overwritten or destroyed. Budgets hands out the counters together with a
 * frame limit that only rises.
 */
#include "peers/transport/budget.h"

#include <limits>

namespace veloran::peers::transport {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

Budgets Budgets::create() {
  return {std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<std::uint64_t>>(0),
          std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<std::uint64_t>>(initial_limit)};
}

void Budgets::raise_limit(std::uint64_t wanted) const {
  std::uint64_t current = limit->load();
  // A failed exchange reloads current, so the loop also ends once another thread has stored a
  // limit at least as large.
  while (current < wanted && !limit->compare_exchange_weak(current, wanted)) {
  }
}

bool Permit::add(std::atomic<std::uint64_t>& counter, std::uint64_t n, std::uint64_t max) {
  std::uint64_t current = counter.load();
  while (true) {
    std::uint64_t sum = 0;
    // Checked again with the fresh count after each failed exchange. With 90 held and a max of
    // 100, n = 20 is refused and the counter stays at 90.
    if (__builtin_add_overflow(current, n, &sum) || sum > max) return false;
    if (counter.compare_exchange_weak(current, sum)) return true;
  }
}

std::optional<Permit> Permit::take(const Counter& counter, std::uint64_t n, std::uint64_t max) {
  if (!add(*counter, n, max)) return std::nullopt;
  return Permit(counter, n);
}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    counter_ = std::move(other.counter_);
    amount_ = other.amount_;
    // Leaves the source's destructor nothing to subtract, so the bytes are given back once.
    other.amount_ = 0;
  }
  return *this;
}

bool Permit::increase(std::uint64_t target, std::uint64_t max) {
  const std::uint64_t extra = target > amount_ ? target - amount_ : 0;
  if (!add(*counter_, extra, max)) return false;
  amount_ += extra;
  return true;
}

void Permit::reduce(std::uint64_t target) {
  if (target >= amount_) return;
  counter_->fetch_sub(amount_ - target);
  amount_ = target;
}

void Permit::release() {
  if (counter_ && amount_ > 0) counter_->fetch_sub(amount_);
  amount_ = 0;
  counter_.reset();
}

}  // namespace veloran::peers::transport
