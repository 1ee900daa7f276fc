// A record certificate of realistic size for benchmarks: the bulkiest object the node
// reads, writes, frames and stores. Deterministic: the same voter count always gives the
// same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "crypto/base64.h"
#include "lib/hex.h"
#include "lib/json/value.h"

namespace veloran::bench {

inline constexpr std::size_t signature_size = 54483;  // composite signature bytes

namespace fixture {

inline std::string random_bytes(std::mt19937_64& random, std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t word = random();
    for (std::size_t j = i; j < n && j < i + 8; ++j, word >>= 8) bytes[j] = static_cast<char>(word & 0xFF);
  }
  return bytes;
}

inline std::string random_identifier(std::mt19937_64& random) { return to_hex(random_bytes(random, 64)); }

}  // namespace fixture

// {"block": {...}, "round": 3, "prepare": {voter: signature text}, "commit": {same voters}}
// with `voters` (at least 1) distinct 128-hex voter identifiers and a different
// 72644-character base64 text of pseudo-random bytes for every vote.
inline json::Value sample_record(std::size_t voters) {
  std::mt19937_64 random(0x5EC0'0001);
  json::Object block{
      {"action", json::Object{{"challenge", 7}}},
      {"chain", fixture::random_identifier(random)},
      {"epoch", 0},
      {"height", 1000},
      {"parent", fixture::random_identifier(random)},
      {"state", fixture::random_identifier(random)},
      {"time", 1767225600},
  };
  json::Object prepare;
  json::Object commit;
  while (prepare.size() < voters) {
    std::string voter = fixture::random_identifier(random);
    if (prepare.contains(voter)) continue;
    prepare.set(voter, crypto::b64(fixture::random_bytes(random, signature_size)));
    commit.set(std::move(voter), crypto::b64(fixture::random_bytes(random, signature_size)));
  }
  // set() rather than an initializer list, which would copy the megabytes of votes.
  json::Object record;
  record.set("block", std::move(block));
  record.set("commit", std::move(commit));
  record.set("prepare", std::move(prepare));
  record.set("round", 3);
  return record;
}

}  // namespace veloran::bench
