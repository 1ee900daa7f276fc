// The large blocks built for one height, with their identifiers and the states after
// them, shared by every clone of the state of that height, so that a block previewed or
// proposed is neither rebuilt nor serialised and hashed again when its record is
// accepted.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/json/value.h"

namespace veloran::protocol {

class State;

// The last few blocks remembered; the oldest leaves first. A block is found only by a
// value equal to it, and equal values have one canonical text, so a hit is the
// identifier the block would hash to; the state after it is found only for a parent
// whose ledger fields are all equal to those of the state that built it, since the
// block and the parent are all that building reads. Safe to use from several threads;
// the lock is held only to copy or replace an entry, never while values are compared.
class BlockCache {
 public:
  static constexpr std::size_t capacity = 4;

  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The identifier remembered for a block equal to `block`, or nothing.
  std::optional<std::string> find(const json::Value& block) const;
  // The state remembered after a block equal to `block` built on a state equal to
  // `parent`, or nothing.
  std::optional<State> after(const State& parent, const json::Value& block) const;

  // Remembers that `block`, built on `parent`, has the identifier `digest` and leads to
  // `next`; the caller vouches for all three. Caches of the states are not kept: a
  // remembered state gets fresh ones of its own, so no cache holds itself or a chain of
  // later heights.
  void insert(const State& parent, json::Value block, std::string digest, const State& next);

 private:
  struct Entry;
  using Entries = std::array<std::shared_ptr<const Entry>, capacity>;

  Entries snapshot() const;

  mutable std::mutex lock_;
  Entries entries_;
  std::size_t next_ = 0;  // slot the next insertion takes
};

}  // namespace veloran::protocol
