// A cache that the clones of a state share, so that what was verified or decoded for one
// state serves every state of its height. A cache holds no ledger data: any two compare
// equal, which makes the equality of states the equality of their ledger fields.
#pragma once

#include <memory>

namespace veloran::protocol {

template <class Cache>
class SharedCache {
 public:
  // A fresh, empty cache.
  SharedCache() : cache_(std::make_shared<Cache>()) {}

  // The cache is shared state guarded by its own lock, reachable from const states.
  Cache& operator*() const { return *cache_; }
  Cache* operator->() const { return cache_.get(); }

  // Whether both handles reach the same cache.
  bool shares(const SharedCache& other) const { return cache_ == other.cache_; }

  friend bool operator==(const SharedCache&, const SharedCache&) { return true; }

 private:
  std::shared_ptr<Cache> cache_;
};

}  // namespace veloran::protocol
