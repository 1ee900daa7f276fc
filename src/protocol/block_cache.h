// Identifiers of the large blocks built for one height, shared by every clone of the
// state of that height, so that a block previewed or proposed is not serialised and
// hashed again when its record is accepted.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/json/value.h"

namespace veloran::protocol {

// The last few blocks remembered with their identifiers; the oldest leaves first. A block
// is found only by a value equal to it, and equal values have one canonical text, so a
// hit is the identifier the block would hash to. Safe to use from several threads; the
// lock is held only to copy or replace an entry, never while blocks are compared.
class BlockCache {
 public:
  static constexpr std::size_t capacity = 4;

  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The identifier remembered for a block equal to `block`, or nothing.
  std::optional<std::string> find(const json::Value& block) const {
    for (const std::shared_ptr<const Entry>& entry : snapshot()) {
      if (entry && entry->block == block) return entry->digest;
    }
    return std::nullopt;
  }

  // Remembers `digest` as the identifier of `block`; the caller vouches that it is.
  void insert(json::Value block, std::string digest) {
    auto entry = std::make_shared<const Entry>(Entry{std::move(block), std::move(digest)});
    const std::lock_guard guard(lock_);
    entries_[next_] = std::move(entry);
    next_ = (next_ + 1) % capacity;
  }

 private:
  struct Entry {
    json::Value block;
    std::string digest;
  };
  using Entries = std::array<std::shared_ptr<const Entry>, capacity>;

  Entries snapshot() const {
    const std::lock_guard guard(lock_);
    return entries_;
  }

  mutable std::mutex lock_;
  Entries entries_;
  std::size_t next_ = 0;  // slot the next insertion takes
};

}  // namespace veloran::protocol
