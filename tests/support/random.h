// A seeded generator of the project's own, for tests that draw delays, losses and
// choices: the same seed gives the same draws on every platform and compiler (the
// standard library's distributions differ between implementations).
#pragma once

#include <cstdint>

namespace veloran::testing {

class Random {
 public:
  explicit Random(std::uint64_t seed);

  std::uint64_t seed() const { return seed_; }
  // The next 64 random bits.
  std::uint64_t next();
  // Uniform in 0 ... bound - 1; bound must not be 0.
  std::uint64_t below(std::uint64_t bound);
  // Uniform in low ... high, both included; low must not exceed high.
  std::uint64_t between(std::uint64_t low, std::uint64_t high);
  // True with probability per_million / 10^6.
  bool chance(std::uint32_t per_million);

 private:
  std::uint64_t seed_;
  std::uint64_t state_[4];
};

// VELORAN_SEED from the environment when set (to repeat a failed run), else a fresh seed
// from the system's random source. Tests print it with every failure.
std::uint64_t test_seed();

}  // namespace veloran::testing
