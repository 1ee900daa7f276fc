/*
 * Keeps a small ring of built blocks with the states before and after them, and answers lookups by
 * comparing whole values. Lookups work on a copy of the entry pointers taken under the lock, so
 * the comparisons run without it. An insertion prepares its entry first, then replaces the oldest
 * slot and the single kept text together under the lock.
 */
#include "protocol/block_cache.h"

#include <utility>

#include "protocol/state.h"

namespace veloran::protocol {

struct BlockCache::Entry {
  json::Value block;
  std::string digest;
  State parent;
  State next;
};

BlockCache::Entries BlockCache::snapshot() const {
  const std::lock_guard guard(lock_);
  // The copied shared pointers keep entries alive even when an insertion replaces their slot
  // meanwhile.
  return entries_;
}

std::optional<std::string> BlockCache::find(const json::Value& block) const {
  for (const std::shared_ptr<const Entry>& entry : snapshot()) {
    if (entry && entry->block == block) return entry->digest;
  }
  return std::nullopt;
}

std::optional<State> BlockCache::after(const State& parent, const json::Value& block) const {
  for (const std::shared_ptr<const Entry>& entry : snapshot()) {
    if (entry && entry->block == block && entry->parent == parent) return entry->next;
  }
  return std::nullopt;
}

void BlockCache::insert(const State& parent, json::Value block, std::string digest, const State& next,
                        std::optional<BlockText> text) {
  // The states' caches are replaced: a parent would hold this very cache, and a next
  // state the cache of the next height, and so on.
  State kept_parent = parent;
  kept_parent.block_cache = SharedCache<BlockCache>();
  State kept_next = next;
  kept_next.block_cache = SharedCache<BlockCache>();
  // Copied before `digest` is moved into the entry; it stays empty when there is no text.
  std::string owner = text ? digest : std::string();
  auto entry = std::make_shared<const Entry>(
      Entry{std::move(block), std::move(digest), std::move(kept_parent), std::move(kept_next)});
  const std::lock_guard guard(lock_);
  text_owner_ = std::move(owner);
  text_ = std::move(text);
  entries_[next_] = std::move(entry);
  next_ = (next_ + 1) % capacity;
}

std::optional<BlockText> BlockCache::take_text(std::string_view digest) {
  const std::lock_guard guard(lock_);
  if (!text_ || text_owner_ != digest) return std::nullopt;
  text_owner_.clear();
  return std::exchange(text_, std::nullopt);
}

}  // namespace veloran::protocol
