// Networks of equal founders with real keys, and the signatures blocks carry: votes of a
// record, leak timeouts, activity responses and readiness proofs. Signed side by side on
// the worker pool, each signature once per process (ledger_fixture::sign).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ledger_fixture.h"
#include "lib/json/value.h"
#include "protocol/state.h"

namespace veloran::protocol::block_fixture {

// Equal stakes. A leak needs signers between three fifths and two thirds of the stake:
// with five founders three signers, while with four or six no count of equal stakes
// falls in between.
inline constexpr std::size_t founder_count = 5;

// The founders' validator keys in genesis order (ledger_fixture::founder_validator).
std::vector<std::size_t> validator_keys(std::size_t count = founder_count);

// The genesis of `count` founders of ledger_fixture::founder_stake with ledger_fixture's
// keys, reserve and time, on a test network: "ZT-mesh-v1" for v1, otherwise a
// "ZT-mesh-v2" genesis whose generation is then set to `generation`. Fresh caches per
// call.
State network(Generation generation, std::size_t count = founder_count);

// The genesis document of network(v1 or v2).
json::Value genesis_document(Generation first, std::size_t count = founder_count);

// The test key whose address this is, among the founders' keys, the keys that signed
// through this fixture and those made known(); stops the test program for another.
std::size_t key_of(const std::string& address);
// Makes key_of find the key; returns it.
std::size_t known(std::size_t key);

// {address of key: base64 signature of key over bytes_of(key)} for every key, signed side
// by side.
json::Value signatures(const std::vector<std::size_t>& keys, const std::function<std::string(std::size_t)>& bytes_of);

// The record certificate of `block` (proposed on `state`) in `round`, prepared and
// committed by `voters`.
json::Value record(const State& state, const json::Value& block, const std::vector<std::size_t>& voters,
                   std::uint64_t round = 0);

// The "leak" object: timeouts of `signers` for leak round `round` on `state`.
json::Value leak_votes(const State& state, const std::vector<std::size_t>& signers, std::uint64_t round);

// Activity responses of `voters` to the state's open window.
json::Value responses(const State& state, const std::vector<std::size_t>& voters);

// Readiness proofs of `signers` (candidates or validators) for `period` on `state`.
json::Value readiness(const State& state, std::uint64_t period, const std::vector<std::size_t>& signers);

// propose() that must succeed; stops the test with the error otherwise.
Proposal proposed(const State& state, const json::Value& action, std::uint64_t time,
                  const json::Value& report = json::Object{});

}  // namespace veloran::protocol::block_fixture
