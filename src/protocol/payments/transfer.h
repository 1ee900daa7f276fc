// The binary payment's byte layout and how many transfers a block may carry. The
// operations on transfers are State's (decode_transfer, pay, select_transfers).
//
// Binary payment, 57323 bytes, carried as base64 of payment_text_size characters:
//   0     64    chain identifier, raw
//   64    64    recipient address, raw
//   128   8     amount, big-endian
//   136   8     nonce, big-endian
//   144   2696  sender's composite public key
//   2840  54483 sender's signature over payment_tag, one zero byte, bytes 0 ... 2839
#pragma once

#include <cstddef>
#include <string_view>

#include "crypto/key.h"
#include "protocol/generation.h"

namespace veloran::protocol::payments {

inline constexpr std::string_view payment_tag = "ZT/tx/v3";
inline constexpr std::size_t payment_signed_size = 144 + crypto::public_key_size;          // 2840
inline constexpr std::size_t payment_size = payment_signed_size + crypto::signature_size;  // 57323
inline constexpr std::size_t payment_text_size = 76432;                                    // base64

// Most transfers one block (and so one batch) may carry: 1 up to "ZT-mesh-v7", 32 in
// "ZT-mesh-v8", 128 in "ZT-mesh-v9" and "ZT-mesh-v10".
constexpr std::size_t transfers_per_block(Generation generation) {
  if (generation == Generation::v8) return 32;
  if (is_one_of(generation, {Generation::v9, Generation::v10})) return 128;
  return 1;
}

// The generations whose states share decoded binary payments through the payment cache.
constexpr bool caches_payments(Generation generation) {
  return is_one_of(generation, {Generation::v8, Generation::v9, Generation::v10});
}

}  // namespace veloran::protocol::payments
