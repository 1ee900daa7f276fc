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

  // The hash `text` is filed under. Hashing 76 KB costs more than anything else the
  // cache does, so a caller that looks a text up and then inserts it works it out once
  // and passes it to both overloads that take it, which require hash(text).
  std::size_t hash(std::string_view text) const { return entries_.hash(text); }

  // A copy of the payment decoded from `text`, or nothing when it is not cached.
  Result<std::optional<Payment>> find(std::string_view text) const { return find(text, hash(text)); }
  Result<std::optional<Payment>> find(std::string_view text, std::size_t hash) const;

  // find() with the payment's identifier. Decoding leaves the identifier out (hashing
  // 57 KB would add about a fifth to the check of each payment of a batch), so the
  // first call for an entry hashes it, outside the lock, and the entry keeps it for
  // later calls. Errors: "payment cache", and base64 decoding's for a text cached
  // without being decoded.
  Result<std::optional<Identified>> identified(std::string_view text);

  // Remembers a decoded payment, dropping the oldest entry when full. A text already
  // present keeps its entry and place: it decodes to the same payment.
  Status insert(std::string text, Payment payment) {
    const std::size_t filed = hash(text);
    return insert(std::move(text), std::move(payment), filed);
  }
  Status insert(std::string text, Payment payment, std::size_t hash);

 private:
  mutable PoisonMutex lock_;
  OrderedMap<std::string, Identified> entries_;  // an empty id until identified() is asked
};

}  // namespace veloran::protocol::payments
