// Decoded binary payments and their identifiers by their base64 text, shared by every
// clone of a state so that a 54 KB signature is verified once, however many clones
// decode the transfer, and a payment decoded on arrival is not hashed again when its
// block is tracked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error.h"
#include "lib/ordered_map.h"
#include "lib/poison.h"

namespace veloran::protocol::payments {

// A decoded transfer.
struct Payment {
  std::string chain;      // 128 lowercase hexadecimal digits
  std::string owner;      // base64 of the sender's composite public key
  std::string recipient;  // address
  std::uint64_t amount = 0;
  std::uint64_t nonce = 0;
  friend bool operator==(const Payment&, const Payment&) = default;
};

// A cached payment with its identifier: SHA3-512 of its bytes in hexadecimal, what
// crypto::payment_id gives for {"payment": text}.
struct Identified {
  Payment payment;
  std::string id;
};

// At most `capacity` entries; the oldest insertion leaves first. Safe to use from
// several threads; the lock is held for one lookup or one insertion. Once a holder
// failed abnormally, every call fails with "payment cache".
class PaymentCache {
 public:
  static constexpr std::size_t capacity = 256;

  PaymentCache() = default;
  PaymentCache(const PaymentCache&) = delete;
  PaymentCache& operator=(const PaymentCache&) = delete;

  // A copy of the payment decoded from `text`, or nothing when it is not cached.
  Result<std::optional<Payment>> find(std::string_view text) const {
    VL_ASSIGN(std::optional<Identified> found, identified(text));
    if (!found) return std::optional<Payment>();
    return std::optional<Payment>(std::move(found->payment));
  }

  // find() with the payment's identifier.
  Result<std::optional<Identified>> identified(std::string_view text) const {
    // Hashing a 76 KB text costs more than anything else here: it is done before the
    // lock, so that the checks of a batch on the worker pool do not queue behind it.
    const std::size_t hash = entries_.hash(text);
    auto guard = lock_.lock();
    if (!guard) return fail("payment cache");
    const Identified* found = entries_.find(text, hash);
    if (found == nullptr) return std::optional<Identified>();
    return std::optional<Identified>(*found);
  }

  // Remembers a decoded payment and its identifier, dropping the oldest entry when full.
  // A text already present keeps its entry and place: it decodes to the same payment.
  Status insert(std::string text, Payment payment, std::string id) {
    const std::size_t hash = entries_.hash(text);  // before the lock, as in find
    auto guard = lock_.lock();
    if (!guard) return fail("payment cache");
    // A full cache must know, before it evicts, whether the text is already in; insert
    // refuses it anyway.
    if (entries_.size() >= capacity) {
      if (entries_.contains(text, hash)) return {};
      entries_.erase_at(0);
    }
    entries_.insert(std::move(text), Identified{std::move(payment), std::move(id)}, hash);
    return {};
  }

 private:
  mutable PoisonMutex lock_;
  OrderedMap<std::string, Identified> entries_;
};

}  // namespace veloran::protocol::payments
