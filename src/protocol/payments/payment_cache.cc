#include "protocol/payments/payment_cache.h"

#include <utility>

#include "crypto/address.h"

namespace veloran::protocol::payments {

// Texts are hashed before the lock is taken, so that the checks of a batch on the worker
// pool do not queue behind each other's hashing.

Result<std::optional<Payment>> PaymentCache::find(std::string_view text, std::size_t hash) const {
  auto guard = lock_.lock();
  if (!guard) return fail("payment cache");
  const Identified* found = entries_.find(text, hash);
  if (found == nullptr) return std::optional<Payment>();
  return std::optional<Payment>(found->payment);
}

Result<std::optional<Identified>> PaymentCache::identified(std::string_view text) {
  const std::size_t hash = entries_.hash(text);
  std::optional<Identified> found;
  {
    auto guard = lock_.lock();
    if (!guard) return fail("payment cache");
    const Identified* entry = entries_.find(text, hash);
    if (entry == nullptr) return found;
    found = *entry;
  }
  if (!found->id.empty()) return found;
  VL_ASSIGN(found->id, crypto::payment_text_id(text));
  auto guard = lock_.lock();
  if (!guard) return fail("payment cache");
  // The entry may have been evicted meanwhile; the identifier is the text's all the same.
  if (Identified* entry = entries_.find(text, hash)) entry->id = found->id;
  return found;
}

Status PaymentCache::insert(std::string text, Payment payment, std::size_t hash) {
  auto guard = lock_.lock();
  if (!guard) return fail("payment cache");
  // A full cache must know, before it evicts, whether the text is already in; insert
  // refuses it anyway.
  if (entries_.size() >= capacity) {
    if (entries_.contains(text, hash)) return {};
    entries_.erase_at(0);
  }
  entries_.insert(std::move(text), Identified{std::move(payment), {}}, hash);
  return {};
}

}  // namespace veloran::protocol::payments
