// A hash map that remembers insertion order: the validator set (whose order the leader
// walk follows), candidates, the pool of pending operations.
//
// Entries sit in one vector in insertion order; an open-addressing table of positions
// gives O(1) lookup. Removal keeps the order: it leaves a gap that iteration skips, and
// the vector is compacted once gaps outnumber the entries, so removal is amortised O(1).
// The layout is two vectors, so a copy is two vector copies and no per-entry allocation
// beyond the keys' and values' own.
//
// A plain value: copyable and movable; a moved-from map is empty. Const members never
// write, so one map may be read from several threads while no thread changes it.
// Iterators, references and pointers into the map are invalidated by any change.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace veloran {

template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
  struct Slot {
    std::size_t hash;
    std::optional<std::pair<K, V>> entry;  // empty once removed
  };

 public:
  // What a lookup takes: a view for string keys, the key itself otherwise.
  using Lookup = std::conditional_t<std::is_same_v<K, std::string>, std::string_view, K>;
  using value_type = std::pair<K, V>;

  // Visits the entries in insertion order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = OrderedMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return *at_->entry; }
    pointer operator->() const { return &*at_->entry; }
    const_iterator& operator++() {
      ++at_;
      skip_gaps();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend OrderedMap;
    const_iterator(const Slot* at, const Slot* end) : at_(at), end_(end) { skip_gaps(); }
    void skip_gaps() {
      while (at_ != end_ && !at_->entry) ++at_;
    }
    const Slot* at_ = nullptr;
    const Slot* end_ = nullptr;
  };

  OrderedMap() = default;
  OrderedMap(const OrderedMap&) = default;
  OrderedMap& operator=(const OrderedMap&) = default;
  OrderedMap(OrderedMap&& other) noexcept { take(other); }
  OrderedMap& operator=(OrderedMap&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

  // nullptr when absent; never inserts.
  const V* find(const Lookup& key) const {
    const std::size_t at = position_of(key);
    return at == none ? nullptr : &slots_[table_[at] - 1].entry->second;
  }
  V* find(const Lookup& key) {
    const std::size_t at = position_of(key);
    return at == none ? nullptr : &slots_[table_[at] - 1].entry->second;
  }
  bool contains(const Lookup& key) const { return position_of(key) != none; }

  // The hash the map files `key` under. For a caller that works it out before it takes a
  // lock around the map, and then passes it to the overloads below, which require it.
  std::size_t hash(const Lookup& key) const { return hash_of(key); }
  const V* find(const Lookup& key, std::size_t hash) const {
    const std::size_t at = position_of(key, hash);
    return at == none ? nullptr : &slots_[table_[at] - 1].entry->second;
  }
  V* find(const Lookup& key, std::size_t hash) {
    const std::size_t at = position_of(key, hash);
    return at == none ? nullptr : &slots_[table_[at] - 1].entry->second;
  }
  bool contains(const Lookup& key, std::size_t hash) const { return position_of(key, hash) != none; }

  // Appends the entry unless the key is present, in which case nothing changes.
  // True when appended.
  bool insert(K key, V value) {
    const std::size_t hash = hash_of(key);
    return insert(std::move(key), std::move(value), hash);
  }
  bool insert(K key, V value, std::size_t hash) {
    if (position_of(key, hash) != none) return false;
    append(hash, std::move(key), std::move(value));
    return true;
  }

  // Appends the entry, or replaces the value of a present key, which keeps its place.
  // True when appended.
  bool insert_or_assign(K key, V value) {
    const std::size_t hash = hash_of(key);
    if (const std::size_t at = position_of(key, hash); at != none) {
      slots_[table_[at] - 1].entry->second = std::move(value);
      return false;
    }
    append(hash, std::move(key), std::move(value));
    return true;
  }

  // Removes the entry; the others keep their order. False when the key was absent.
  bool erase(const Lookup& key) {
    const std::size_t at = position_of(key);
    if (at == none) return false;
    remove(at);
    return true;
  }

  // Removes the `index`-th entry in insertion order; requires index < size().
  void erase_at(std::size_t index) {
    const std::size_t slot = slot_of(index);
    std::size_t at = slots_[slot].hash & mask();
    while (table_[at] != slot + 1) at = (at + 1) & mask();
    remove(at);
  }

  // The `index`-th entry in insertion order; requires index < size(). O(1) while no
  // removal since the last compaction lies before it, else linear in the distance
  // from the first such removal.
  const value_type& at_index(std::size_t index) const { return *slots_[slot_of(index)].entry; }

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  void clear() {
    slots_.clear();
    table_.clear();
    live_ = 0;
    first_gap_ = none;
  }

  const_iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
  const_iterator end() const { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }

  // The same entries in the same order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    return a.live_ == b.live_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t min_table = 8;

  std::size_t hash_of(const Lookup& key) const {
    // The standard guarantees equal hashes for a string and its view.
    if constexpr (std::is_same_v<K, std::string> && std::is_same_v<Hash, std::hash<std::string>>) {
      return std::hash<std::string_view>{}(key);
    } else {
      return hash_(key);
    }
  }

  std::size_t mask() const { return table_.size() - 1; }

  // Table position holding `key`, or none.
  std::size_t position_of(const Lookup& key) const { return position_of(key, hash_of(key)); }
  std::size_t position_of(const Lookup& key, std::size_t hash) const {
    if (table_.empty()) return none;
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const std::size_t held = table_[at];
      if (held == 0) return none;
      const Slot& slot = slots_[held - 1];
      if (slot.hash == hash && slot.entry->first == key) return at;
    }
  }

  // Slot of the `index`-th live entry.
  std::size_t slot_of(std::size_t index) const {
    assert(index < live_);
    if (index < first_gap_) return index;  // no gap before it
    std::size_t remaining = index - first_gap_;
    for (std::size_t slot = first_gap_;; ++slot) {
      if (slots_[slot].entry && remaining-- == 0) return slot;
    }
  }

  void append(std::size_t hash, K key, V value) {
    if ((live_ + 1) * 2 > table_.size()) rebuild_table(std::max(min_table, table_.size() * 2));
    slots_.push_back(Slot{hash, std::pair<K, V>(std::move(key), std::move(value))});
    place(slots_.size() - 1);
    ++live_;
  }

  // Puts slot `slot` into the table at the first free position of its probe sequence.
  void place(std::size_t slot) {
    std::size_t at = slots_[slot].hash & mask();
    while (table_[at] != 0) at = (at + 1) & mask();
    table_[at] = slot + 1;
  }

  // Removes the entry at table position `at`.
  void remove(std::size_t at) {
    const std::size_t slot = table_[at] - 1;
    slots_[slot].entry.reset();
    --live_;
    first_gap_ = std::min(first_gap_, slot);
    // Backward-shift deletion: pull later members of the probe run into the hole so
    // that lookups need no deletion markers.
    std::size_t hole = at;
    for (std::size_t next = (at + 1) & mask(); table_[next] != 0; next = (next + 1) & mask()) {
      const std::size_t home = slots_[table_[next] - 1].hash & mask();
      // `next` may move to `hole` unless its home lies cyclically in (hole, next].
      const bool home_after_hole = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (!home_after_hole) {
        table_[hole] = table_[next];
        hole = next;
      }
    }
    table_[hole] = 0;
    if (slots_.size() - live_ > live_) compact();
  }

  void compact() {
    std::erase_if(slots_, [](const Slot& slot) { return !slot.entry; });
    first_gap_ = none;
    rebuild_table(table_.size());
  }

  void rebuild_table(std::size_t size) {
    table_.assign(size, 0);
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot].entry) place(slot);
    }
  }

  void take(OrderedMap& other) {
    slots_ = std::move(other.slots_);
    table_ = std::move(other.table_);
    live_ = std::exchange(other.live_, 0);
    first_gap_ = std::exchange(other.first_gap_, none);
    hash_ = other.hash_;
    other.slots_.clear();
    other.table_.clear();
  }

  std::vector<Slot> slots_;         // insertion order, with gaps left by removals
  std::vector<std::size_t> table_;  // slot + 1 per position, 0 when free; size a power of two
  std::size_t live_ = 0;
  std::size_t first_gap_ = none;  // lowest slot left empty by a removal
  [[no_unique_address]] Hash hash_;
};

}  // namespace veloran
