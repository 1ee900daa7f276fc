// Vote signatures already verified for one height, shared by every clone of the state
// of that height, so that a 54 KB composite signature checked once when its vote
// arrived costs only a lookup when the same vote reappears in a certificate.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error.h"
#include "lib/poison.h"

namespace veloran::protocol::votes {

// What one verification established: `signature` is valid over `statement` under `key`.
struct VerifiedVote {
  std::string key;        // the voter's public key text at the time of the check
  std::string statement;  // the signed bytes
  std::string signature;  // base64 text
};

// Entries by (phase, voter). Safe to use from several threads; the lock is held for one
// lookup or one insertion, never while a signature is verified. Once a holder failed
// abnormally, every call fails with "vote cache".
class VoteCache {
 public:
  VoteCache() = default;
  VoteCache(const VoteCache&) = delete;
  VoteCache& operator=(const VoteCache&) = delete;

  // The entry of (phase, voter), or null when there is none. Entries are immutable and
  // stay valid after a later insertion replaces them.
  Result<std::shared_ptr<const VerifiedVote>> find(std::string_view phase, std::string_view voter) const;

  // Inserts the entry of (phase, voter), replacing an older one.
  Status insert(std::string phase, std::string voter, VerifiedVote vote);

 private:
  friend struct VoteCacheTestAccess;

  using Slot = std::pair<std::string, std::string>;  // (phase, voter)

  // Orders slots and looks them up by views without building a key.
  struct SlotOrder {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::string_view>(a.first, a.second) <
             std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
  };

  mutable PoisonMutex lock_;
  std::map<Slot, std::shared_ptr<const VerifiedVote>, SlotOrder> entries_;
};

}  // namespace veloran::protocol::votes
