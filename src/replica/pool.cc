/*
 * Sets how many operations may wait, identifies and checks each, and picks what is put forward
 * next, a pooled operation or an upgrade vote. The functions keep nothing between calls and work
 * on the state, pool or settings passed in. Only prepare_admission aims at a lasting effect,
 * filling the payment cache reached through the state.
 */
#include "replica/pool.h"

#include <algorithm>

#include "lib/hash.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "protocol/payments/transfer.h"
#include "protocol/values.h"

namespace veloran::replica {

using protocol::Generation;
using protocol::member_or_null;

std::size_t pool_capacity(const protocol::State& state) { return state.batch_enabled() ? 192 : 32; }

std::string transaction_id(const json::Value& operation) { return digest("tx", operation); }

Admission admission_of(const json::Value& operation) {
  Admission admission{canonical(operation), {}};
  // Hashes the text already made instead of building the canonical form twice; the result has to
  // match transaction_id, or one operation could get two identifiers.
  admission.id = sha3_512_hex({message_prefix("tx"), admission.text});
  return admission;
}

Admission prepare_admission(const protocol::State& state, const json::Value& operation) {
  Admission admission = admission_of(operation);
  // A failed decode is not reported: text and identifier are returned all the same, and refusal is
  // left to later checks.
  if (protocol::payments::caches_payments(state.protocol) && protocol::is_transfer(operation)) {
    if (const std::string* text = member_or_null(operation, "payment").as_string()) {
      // Its identifier too, which branch tracking and the committed block's footprint
      // take from the cache.
      if (state.decode_transfer(operation).ok()) (void)state.payment_cache->identified(*text);
    }
  }
  return admission;
}

Status pending(const protocol::State& state, const json::Value& operation, std::uint64_t time) {
  if (state.readiness_enabled()) return state.check_queued(operation, time);
  VL_TRY(state.propose(operation, time, json::Object{}));
  return {};
}

std::uint64_t check_time(const protocol::State& state, const json::Value& operation, std::uint64_t now) {
  const bool withdrawal = member_or_null(member_or_null(operation, "data"), "kind") == "withdraw";
  // With state.time 1000 and `now` 1300 a withdrawal is checked at 1300, anything else at 1000;
  // with `now` 900 both get 1000.
  return withdrawal ? std::max(state.time, now) : state.time;
}

const json::Value* next_operation(const protocol::State& state, const Pool& pool) {
  if (pool.empty()) return nullptr;
  if (state.readiness_enabled()) {
    // At height 6 the next block is 7 and a transfer is wanted; at height 7 it is 8, so a
    // non-transfer is. The returned pointer leads into the pool and must not outlive its entry.
    const bool wants_transfer = (state.height + 1) % 4 != 0;
    for (const auto& [tx, operation] : pool) {
      if (protocol::is_transfer(operation) == wants_transfer) return &operation;
    }
  }
  return &pool.begin()->second;
}

std::optional<json::Value> upgrade_ballot(const protocol::State& state, const Settings& settings) {
  const auto upgrade = [](Generation target) -> json::Value {
    return json::Object{{"upgrade", std::string(rules(target).name)}};
  };
  // Stands ahead of the `activate` gate so that activate_staking works alone.
  if (state.protocol == Generation::v9 && settings.activate_staking) return upgrade(Generation::v10);
  if (!settings.activate) return std::nullopt;
  switch (state.protocol) {
    case Generation::v2: return upgrade(Generation::v3);
    case Generation::v3: return upgrade(Generation::v4);
    case Generation::v4: return upgrade(Generation::v5);
    case Generation::v5: return upgrade(Generation::v6);
    case Generation::v6:
      if (!state.candidates.empty()) return std::nullopt;
      return upgrade(Generation::v7);
    case Generation::v7: return upgrade(Generation::v8);
    case Generation::v8: return upgrade(Generation::v9);
    default: return std::nullopt;
  }
}

}  // namespace veloran::replica
