// Byte budgets: shared atomic counters of the bytes that received frames and queued
// packets hold, so that no peer can make the node hold unbounded memory.
//
// A reservation either fits entirely under its maximum or is refused; releases are
// atomic subtractions. Every member is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace veloran::peers::transport {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

inline constexpr std::uint64_t initial_limit = 33554432;  // 32 MiB

// What peers that are not active validators ("outsiders") may hold of received frames,
// as divisors of the frame limit, kept apart from the validators' 2 × limit so that no
// number of outsiders can take what a validator's next frame needs. At the initial
// limit: one outsider frame up to 1 MiB, 2 MiB per session, 8 MiB over all sessions.
inline constexpr std::uint64_t outsider_frame_divisor = 32;
inline constexpr std::uint64_t outsider_session_divisor = 16;
inline constexpr std::uint64_t outsiders_divisor = 4;
// An outsider's permit starts at this many bytes and doubles as the bytes arrive, so a
// frame announced and never sent holds little; a longer frame than limit / 32 is
// refused once that many bytes have come.
inline constexpr std::uint64_t outsider_first_step = 65536;

// a × b, or the largest value when that overflows.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// One per mesh; every clone shares the same counters.
struct Budgets {
  Counter inbound;    // bytes of received frames of validators not yet released
  Counter outsiders;  // the same for frames of outsiders, over all sessions
  Counter outbound;   // bytes of queued packets not yet written
  Counter limit;      // the frame limit; only ever raised

  static Budgets create();
  std::uint64_t current_limit() const { return limit->load(); }
  // limit = max(limit, wanted), atomically.
  void raise_limit(std::uint64_t wanted) const;
};

// A session's flag: true while its peer is not an active validator. Set by the mesh,
// read by the session's reader at the start of each frame.
using Standing = std::shared_ptr<std::atomic<bool>>;

// Bytes held against one counter, given back when the permit is dropped. Moved, never
// copied.
class Permit {
 public:
  // Adds n to the counter unless the sum would overflow or exceed max; nothing then.
  static std::optional<Permit> take(const Counter& counter, std::uint64_t n, std::uint64_t max);

  Permit(Permit&& other) noexcept : counter_(std::move(other.counter_)), amount_(other.amount_) { other.amount_ = 0; }
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Grows the amount to `target` (when larger) under the same rule as take; false, and
  // nothing changed, when it does not fit.
  bool increase(std::uint64_t target, std::uint64_t max);
  // Gives back what is held above `target`.
  void reduce(std::uint64_t target);
  std::uint64_t amount() const { return amount_; }

 private:
  Permit(Counter counter, std::uint64_t amount) : counter_(std::move(counter)), amount_(amount) {}
  void release();
  static bool add(std::atomic<std::uint64_t>& counter, std::uint64_t n, std::uint64_t max);

  Counter counter_;
  std::uint64_t amount_ = 0;
};

}  // namespace veloran::peers::transport
