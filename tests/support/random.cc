/*
 * Expands a seed into four state words that next() steps through. below(), between() and chance()
 * all draw from next(), so the order of calls decides what each one gets.
 */
#include "support/random.h"

#include <cstdlib>
#include <random>
#include <string>

namespace veloran::testing {

namespace {

// SplitMix64 spreads one seed over the generator's four words.
std::uint64_t split_mix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

constexpr std::uint64_t rotate_left(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Random::Random(std::uint64_t seed) : seed_(seed) {
  std::uint64_t x = seed;
  for (std::uint64_t& word : state_) word = split_mix(x);
}

// xoshiro256**.
std::uint64_t Random::next() {
  const std::uint64_t result = rotate_left(state_[1] * 5, 7) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotate_left(state_[3], 45);
  return result;
}

std::uint64_t Random::below(std::uint64_t bound) {
  // Rejects the draws of the incomplete last stretch, so every value is equally likely.
  const std::uint64_t limit = -bound % bound;  // 2^64 mod bound
  // For bound 10 the limit is 6, as 2^64 ends in 6: draws 0 to 5 are rejected, and the rest cover
  // each remainder equally often.
  for (;;) {
    const std::uint64_t draw = next();
    if (draw >= limit) return draw % bound;
  }
}

std::uint64_t Random::between(std::uint64_t low, std::uint64_t high) {
  const std::uint64_t span = high - low;
  // Over the full range span + 1 would wrap to 0, which below() cannot take. For 3 ... 7 the span
  // is 4, and below(5) adds 0 to 4.
  return span == UINT64_MAX ? next() : low + below(span + 1);
}

bool Random::chance(std::uint32_t per_million) { return below(1000000) < per_million; }

std::uint64_t test_seed() {
  if (const char* given = std::getenv("VELORAN_SEED")) return std::stoull(given);
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace veloran::testing
