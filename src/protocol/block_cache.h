// The large blocks built for one height, with their identifiers and the states after
// them, shared by every clone of the state of that height, so that a block previewed or
// proposed is neither rebuilt nor serialised and hashed again when its record is
// accepted; and the canonical text of the latest such block, for the one caller that
// stores it next, so that it is not serialised and hashed a second time.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/value.h"

namespace veloran::protocol {

class State;

// A block's canonical text and the SHA3-512 (hexadecimal) of that text alone.
struct BlockText {
  std::string bytes;
  std::string digest;

  friend bool operator==(const BlockText&, const BlockText&) = default;
};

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
  // `next`; the caller vouches for all three, and for `text` when given. Caches of the
  // states are not kept: a remembered state gets fresh ones of its own, so no cache
  // holds itself or a chain of later heights. Only the text of the latest insertion is
  // kept (10 MB for a full batch block): an insertion drops the one before.
  void insert(const State& parent, json::Value block, std::string digest, const State& next,
              std::optional<BlockText> text = std::nullopt);

  // The text kept for the block whose identifier is `digest`, handed out once; nothing
  // when another block's text (or none) is kept.
  std::optional<BlockText> take_text(std::string_view digest);

 private:
  struct Entry;
  using Entries = std::array<std::shared_ptr<const Entry>, capacity>;

  Entries snapshot() const;

  mutable std::mutex lock_;
  Entries entries_;
  std::size_t next_ = 0;  // slot the next insertion takes
  std::string text_owner_;  // identifier of the block of text_
  std::optional<BlockText> text_;
};

}  // namespace veloran::protocol
