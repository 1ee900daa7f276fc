// The ledger a simulated network starts from.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/key.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "protocol/generation.h"
#include "protocol/state.h"

namespace veloran::simulation {

// Every validator's stake.
inline constexpr std::uint64_t founder_stake = 1000000000000;  // 10^12

// The genesis document of one founder per validator key, each with its own owner key
// (owners[i] owns validators[i]) and equal stakes, and a faucet of its own.
json::Value genesis_document(const crypto::Key& faucet, const std::vector<crypto::SharedKey>& owners,
                             const std::vector<crypto::SharedKey>& validators, std::uint64_t time);

// The state at height 0 of the document, under `generation`. Each call builds a state
// of its own, with caches of its own, as every node does for itself.
Result<protocol::State> genesis_state(const json::Value& document, protocol::Generation generation);

}  // namespace veloran::simulation
