// Ledger states for the light service's tests, built field by field, and the digests of
// the account tree computed the slow way, from JSON values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/base64.h"
#include "lib/hash.h"
#include "lib/json/value.h"
#include "lib/message.h"
#include "light/light.h"
#include "protocol/state.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::light::testing {

using veloran::testing::hex_id;
using veloran::testing::key_text;
using veloran::testing::test_key;

inline const std::string& address(std::size_t key) { return test_key(key)->address(); }

// A publication pass, then the calls that take the own vote once its signature is made
// (each of those runs a pass of its own).
inline Status publish_signed(Light& light, const protocol::State& state, const crypto::SharedKey& key,
                             const Send& send, const std::vector<std::string>& peers) {
  VL_TRY(light.publish(state, key, send, peers));
  while (light.signing()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    VL_TRY(light.publish(state, key, send, peers));
  }
  return {};
}

// A made-up identifier, distinct for distinct labels.
inline std::string made_up(const std::string& label) { return sha3_512_hex(label); }

// Height 3 of `generation` with the given validators under their test keys, chain
// hex_id('c'), tip hex_id('7'), epoch 2, reserve 5000, faucet key 0, no accounts.
inline protocol::State head_state(protocol::Generation generation,
                                  const std::vector<std::pair<std::size_t, std::uint64_t>>& validators) {
  protocol::State state;
  state.protocol = generation;
  state.chain = hex_id('c');
  state.tip = hex_id('7');
  state.height = 3;
  state.epoch = 2;
  state.reserve = 5000;
  state.faucet = key_text(0);
  for (const auto& [key, stake] : validators) {
    state.validators.insert(address(key), protocol::Validator{key_text(key), hex_id('0'), stake});
  }
  return state;
}

// Adds `count` accounts under made-up identifiers, the i-th holding balance i.
inline void add_accounts(protocol::State& state, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    state.accounts.set(made_up("account " + std::to_string(i)), protocol::Account{i, i % 3, i % 2 == 0});
  }
}

inline json::Value account_json(const protocol::Account& account) {
  return json::Array{account.balance, account.nonce, account.granted};
}

inline std::string leaf_digest(std::uint64_t n, std::uint64_t i, const std::string& address, const json::Value& value) {
  return digest("account-leaf-v1", json::Array{n, i, address, value});
}

inline std::string node_digest(std::uint64_t n, std::uint64_t level, std::uint64_t j, const std::string& left,
                               const json::Value& right) {
  return digest("account-node-v1", json::Array{n, level, j, left, right});
}

inline std::string root_digest(std::uint64_t n, const json::Value& top) {
  return digest("account-root-v1", json::Array{n, top});
}

}  // namespace veloran::light::testing
