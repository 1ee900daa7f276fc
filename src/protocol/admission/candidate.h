// A validator waiting for admission, held in the state's `candidates`.
#pragma once

#include <cstdint>
#include <string>

namespace veloran::protocol::admission {

// In the readiness generations: the answer count from which a candidate's next valid
// answer puts it up for promotion.
inline constexpr std::uint64_t trial_answers = 2;

struct Candidate {
  std::string key;    // base64 of the composite public key
  std::string owner;  // address of the owner account
  std::uint64_t stake = 0;
  std::uint64_t deposit = 0;   // registry period of the deposit
  std::uint64_t eligible = 0;  // registry period from which it is eligible; 0 while not
  // "ZT-mesh-v6": registry period of activation (0 while none is set). Readiness
  // generations: consecutive challenge answers, 0 - 2 (shown as "answers").
  std::uint64_t activation = 0;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

}  // namespace veloran::protocol::admission
