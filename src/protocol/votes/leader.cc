#include "protocol/votes/leader.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "lib/hash.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "protocol/wide.h"

namespace veloran::protocol {

namespace votes {

namespace {

// Signing message of [seed, ...] up to and including the seed's closing quote and comma.
// A seed of hexadecimal digits is its own canonical JSON text.
constexpr std::string_view message_head("ZT/mesh/1/leader-v2\0[\"", 22);

void append_number(std::string& out, std::uint64_t n) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

std::uint64_t word(const Sha3Digest& digest, int index) {
  std::uint64_t w = 0;
  for (int i = 0; i < 8; ++i) w = (w << 8) | digest[8 * index + i];
  return w;
}

// The digest h read big-endian is accepted when h < 2^512 - rejected, that is when its
// complement ~h (2^512 - 1 - h) is at least `rejected`. As rejected < 2^64, ~h can fall
// short of it only when its top 56 bytes are zero.
bool accepted(const Sha3Digest& digest, std::uint64_t rejected) {
  if (rejected == 0) return true;
  for (int i = 0; i < 56; ++i) {
    if (digest[i] != 0xff) return true;
  }
  return ~word(digest, 7) >= rejected;
}

}  // namespace

Result<std::uint64_t> leader_ticket(std::string_view seed, std::uint64_t height, std::uint64_t round,
                                    std::uint64_t total) {
  VL_TRY(identifier(seed));
  if (height == 0 || height > max_number || total == 0) return fail("leader input");
  if (round > max_round) return fail("leader input");
  if (total > max_number) return fail("leader input");

  // 2^512 mod total: the number of top digest values whose remainders would be biased.
  u128 rejected = 1 % total;
  for (int i = 0; i < 8; ++i) rejected = (rejected << 64) % total;

  std::string message;
  message.reserve(message_head.size() + seed.size() + 3 * 21 + 2);
  message.append(message_head).append(seed).append("\",");
  append_number(message, height);
  message.push_back(',');
  append_number(message, round);
  message.push_back(',');
  const std::size_t attempt_at = message.size();

  for (std::uint64_t attempt = 0;; ++attempt) {
    message.resize(attempt_at);
    append_number(message, attempt);
    message.push_back(']');
    const Sha3Digest digest = sha3_512(message);
    if (accepted(digest, static_cast<std::uint64_t>(rejected))) {
      u128 ticket = 0;
      for (int i = 0; i < 8; ++i) ticket = ((ticket << 64) | word(digest, i)) % total;
      return static_cast<std::uint64_t>(ticket);
    }
    if (attempt == std::numeric_limits<std::uint64_t>::max()) return fail("leader ticket");
  }
}

}  // namespace votes

std::uint64_t State::weight() const {
  std::uint64_t total = 0;
  for (const auto& [address, validator] : validators) {
    if (__builtin_add_overflow(total, validator.stake, &total)) {
      // A state that passed its invariants holds at most 10^15 coins: the state is
      // corrupt, and a wrapped total would choose leaders and quorums from garbage.
      std::fputs("protocol: validator stakes overflow the total weight\n", stderr);
      std::abort();
    }
  }
  return total;
}

Result<std::string> State::leader(std::uint64_t round) const {
  if (round > max_round || validators.empty()) return fail("leader");
  if (protocol == Generation::v1) {
    // Round robin over the addresses in byte order; stakes play no part.
    std::vector<const std::string*> addresses;
    addresses.reserve(validators.size());
    for (const auto& [address, validator] : validators) addresses.push_back(&address);
    const std::size_t n = addresses.size();
    const std::size_t index = (round % n + height % n) % n;
    std::nth_element(addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(index), addresses.end(),
                     [](const std::string* a, const std::string* b) { return *a < *b; });
    return *addresses[index];
  }
  VL_ASSIGN(std::uint64_t ticket, votes::leader_ticket(chain, height + 1, round, weight()));
  for (const auto& [address, validator] : validators) {
    if (ticket < validator.stake) return address;
    ticket -= validator.stake;
  }
  return fail("inconsistent active weight");
}

}  // namespace veloran::protocol
