// Sorted maps and sets whose copies share their storage, so that a ledger of 100 000
// accounts can be cloned for every operation the node tries.
//
// Entries live in chunks of at most 64, each a sorted vector shared by counted pointers.
// Copying a map copies only the chunk pointers; the first write to a chunk that another
// copy also holds clones that one chunk. Copies are fully independent values: a write to
// one is never visible in another. Chunks that copies share are never written, so copies
// of one map may be read, and copied, from several threads at once; any one map is
// written from one thread at a time, with no reader of that same object meanwhile.
//
// Keys are ordered by std::less<>, which for std::string is bytewise. A std::string key
// is looked up by std::string_view without building a string.
//
// Costs: copy O(n / 64) pointer copies; lookup O(log n); set or erase O(64 + n / 64)
// plus one chunk clone when the chunk is shared.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace veloran {

namespace cow_detail {

// What a lookup takes: a view for string keys, the key itself otherwise.
template <class K>
using Lookup = std::conditional_t<std::is_same_v<K, std::string>, std::string_view, K>;

// The chunked sorted storage behind CowMap and CowSet. `KeyOf` gives an entry's key.
template <class K, class Entry, class KeyOf>
class Chunks {
 public:
  using Chunk = std::vector<Entry>;

  // A chunk with its count of owners, the maps that hold it. The count is ours, not
  // std::shared_ptr's, so that a writer learns it is the last owner by an acquire load
  // of the count itself, which pairs with the release of every owner that let go (and
  // may have read the chunk on another thread): their reads happen before its writes.
  class Held {
   public:
    template <class... Args>
    static Held make(Args&&... args) {
      return Held(new Node(std::forward<Args>(args)...));
    }
    Held(const Held& other) noexcept : node_(other.node_) { node_->owners.fetch_add(1, std::memory_order_relaxed); }
    Held(Held&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    Held& operator=(Held other) noexcept {
      std::swap(node_, other.node_);
      return *this;
    }
    ~Held() {
      if (node_ != nullptr && node_->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
    }
    Chunk& operator*() const { return node_->chunk; }
    Chunk* operator->() const { return &node_->chunk; }
    bool sole_owner() const { return node_->owners.load(std::memory_order_acquire) == 1; }

   private:
    struct Node {
      template <class... Args>
      explicit Node(Args&&... args) : chunk(std::forward<Args>(args)...) {}
      std::atomic<std::size_t> owners{1};
      Chunk chunk;
    };
    explicit Held(Node* node) : node_(node) {}
    Node* node_;
  };

  static constexpr std::size_t max_chunk = 64;
  // A chunk that shrinks below this joins a neighbour, so a map never degrades into
  // many nearly empty chunks.
  static constexpr std::size_t min_chunk = max_chunk / 4;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;
    reference operator*() const { return (**chunk_)[index_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++index_ == (*chunk_)->size()) {
        ++chunk_;
        index_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend Chunks;
    const_iterator(const Held* chunk, std::size_t index) : chunk_(chunk), index_(index) {}
    const Held* chunk_ = nullptr;
    std::size_t index_ = 0;
  };

  Chunks() = default;
  Chunks(const Chunks&) = default;
  Chunks& operator=(const Chunks&) = default;
  Chunks(Chunks&& other) noexcept : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {
    other.chunks_.clear();
  }
  Chunks& operator=(Chunks&& other) noexcept {
    if (this != &other) {
      chunks_ = std::move(other.chunks_);
      other.chunks_.clear();
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {chunks_.data(), 0}; }
  const_iterator end() const { return {chunks_.data() + chunks_.size(), 0}; }

  const Entry* find(const Lookup<K>& key) const {
    const Place place = locate(key);
    return place.found ? &(*chunks_[place.chunk])[place.index] : nullptr;
  }

  // The entry of `key` in a chunk this object alone holds, or nullptr when absent.
  Entry* find_writable(const Lookup<K>& key) {
    const Place place = locate(key);
    return place.found ? &writable(place.chunk)[place.index] : nullptr;
  }

  // Inserts `entry`, or replaces the entry with the same key. True when inserted.
  bool set(Entry entry) {
    if (chunks_.empty()) {
      chunks_.push_back(Held::make());
      chunks_.back()->push_back(std::move(entry));
      size_ = 1;
      return true;
    }
    const Place place = locate(KeyOf{}(entry));
    Chunk& chunk = writable(place.chunk);
    if (place.found) {
      chunk[place.index] = std::move(entry);
      return false;
    }
    chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(place.index), std::move(entry));
    ++size_;
    if (chunk.size() > max_chunk) split(place.chunk);
    return true;
  }

  bool erase(const Lookup<K>& key) {
    const Place place = locate(key);
    if (!place.found) return false;
    Chunk& chunk = writable(place.chunk);
    chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(place.index));
    --size_;
    if (chunk.empty()) {
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(place.chunk));
    } else if (chunk.size() < min_chunk && chunks_.size() > 1) {
      join(place.chunk == 0 ? 0 : place.chunk - 1);
    }
    return true;
  }

  friend bool operator==(const Chunks& a, const Chunks& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // Where `key` is, or where it would be inserted (meaningless in an empty map).
  struct Place {
    std::size_t chunk = 0;
    std::size_t index = 0;
    bool found = false;
  };

  Place locate(const Lookup<K>& key) const {
    const std::less<> less;
    if (chunks_.empty()) return {};
    // The first chunk whose last key is not below `key`; past the end goes to the last chunk.
    const auto holder = std::partition_point(chunks_.begin(), chunks_.end(), [&](const Held& c) {
      return less(KeyOf{}(c->back()), key);
    });
    if (holder == chunks_.end()) return {chunks_.size() - 1, chunks_.back()->size(), false};
    const Chunk& chunk = **holder;
    const auto at = std::partition_point(chunk.begin(), chunk.end(),
                                         [&](const Entry& e) { return less(KeyOf{}(e), key); });
    return {static_cast<std::size_t>(holder - chunks_.begin()), static_cast<std::size_t>(at - chunk.begin()),
            at != chunk.end() && !less(key, KeyOf{}(*at))};
  }

  // Chunk `c`, cloned first when another copy holds it too.
  Chunk& writable(std::size_t c) {
    Held& chunk = chunks_[c];
    if (!chunk.sole_owner()) chunk = Held::make(*chunk);
    return *chunk;
  }

  static void append(Chunk& to, const Held& from) {
    if (from.sole_owner()) {
      to.insert(to.end(), std::make_move_iterator(from->begin()), std::make_move_iterator(from->end()));
    } else {
      to.insert(to.end(), from->begin(), from->end());
    }
  }

  // Moves the upper half of the writable chunk `c` into a new chunk after it.
  void split(std::size_t c) {
    Chunk& full = *chunks_[c];
    const auto middle = full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2);
    Held upper = Held::make(std::make_move_iterator(middle), std::make_move_iterator(full.end()));
    full.erase(middle, full.end());
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(upper));
  }

  // Merges chunks `left` and `left + 1` into one, or into two even halves when together
  // they exceed a chunk. The result is a fresh chunk: entries move from a chunk only
  // this object holds and are copied from a shared one.
  void join(std::size_t left) {
    Held merged = Held::make();
    merged->reserve(chunks_[left]->size() + chunks_[left + 1]->size());
    append(*merged, chunks_[left]);
    append(*merged, chunks_[left + 1]);
    chunks_[left] = std::move(merged);
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(left) + 1);
    if (chunks_[left]->size() > max_chunk) split(left);
  }

  std::vector<Held> chunks_;  // never holds an empty chunk
  std::size_t size_ = 0;
};

struct FirstOfPair {
  template <class P>
  const auto& operator()(const P& entry) const {
    return entry.first;
  }
};

struct Itself {
  template <class T>
  const T& operator()(const T& entry) const {
    return entry;
  }
};

}  // namespace cow_detail

// Sorted map with cheap copies; see the top of this file for sharing and thread rules.
// Iterators, and pointers from `find`, are invalidated by any change to this map.
template <class K, class V>
class CowMap {
  using Storage = cow_detail::Chunks<K, std::pair<K, V>, cow_detail::FirstOfPair>;

 public:
  using Lookup = cow_detail::Lookup<K>;
  using value_type = std::pair<K, V>;
  using const_iterator = typename Storage::const_iterator;

  // nullptr when absent; never inserts.
  const V* find(const Lookup& key) const {
    const value_type* entry = entries_.find(key);
    return entry == nullptr ? nullptr : &entry->second;
  }

  // The value of `key` for changing in place, or nullptr when absent; never inserts.
  // Clones the entry's chunk when a copy shares it, so it costs a write even when the
  // caller only reads: use `find` for reading. The pointer must not be kept across a
  // copy of this map (the copy would share the chunk it writes into) or any other change.
  V* modify(const Lookup& key) {
    value_type* entry = entries_.find_writable(key);
    return entry == nullptr ? nullptr : &entry->second;
  }

  bool contains(const Lookup& key) const { return entries_.find(key) != nullptr; }

  // Inserts the entry or replaces the value of an existing key. True when inserted.
  bool set(K key, V value) { return entries_.set(value_type(std::move(key), std::move(value))); }

  // False when the key was absent.
  bool erase(const Lookup& key) { return entries_.erase(key); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Entries in ascending key order.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Same keys with equal values.
  friend bool operator==(const CowMap& a, const CowMap& b) { return a.entries_ == b.entries_; }

 private:
  Storage entries_;
};

// Sorted set with cheap copies; the same rules as CowMap.
template <class K>
class CowSet {
  using Storage = cow_detail::Chunks<K, K, cow_detail::Itself>;

 public:
  using Lookup = cow_detail::Lookup<K>;
  using value_type = K;
  using const_iterator = typename Storage::const_iterator;

  bool contains(const Lookup& key) const { return keys_.find(key) != nullptr; }

  // True when the key was not yet present.
  bool insert(K key) { return keys_.set(std::move(key)); }

  // False when the key was absent.
  bool erase(const Lookup& key) { return keys_.erase(key); }

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  // Keys in ascending order.
  const_iterator begin() const { return keys_.begin(); }
  const_iterator end() const { return keys_.end(); }

  friend bool operator==(const CowSet& a, const CowSet& b) { return a.keys_ == b.keys_; }

 private:
  Storage keys_;
};

}  // namespace veloran
