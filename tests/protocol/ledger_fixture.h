// A small ledger with real keys, and builders of the signed operations it executes,
// made from their byte layouts and signing domains rather than by the code under test.
//
// Keys are those of support/keys.h: key 0 is the faucet; the three founders own with
// keys 1, 3 and 5 and validate with keys 2, 4 and 6; every other index is free.
// Signatures are made once per process and message, so tests may ask for the same one
// again; different keys sign in parallel when asked from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "lib/worker_pool.h"
#include "protocol/state.h"

namespace veloran::protocol::ledger_fixture {

inline constexpr std::uint64_t founder_stake = 1000000000000;      // 10^12 each
inline constexpr std::uint64_t genesis_reserve = 100000000000000;  // 10^14
inline constexpr std::uint64_t genesis_time = 1000000;

std::string key_text(std::size_t key);  // base64 of the public key
const std::string& address(std::size_t key);
inline std::size_t founder_owner(std::size_t i) { return 2 * i + 1; }
inline std::size_t founder_validator(std::size_t i) { return 2 * i + 2; }

// Raw composite signature of the key over the bytes, and its base64 text.
const std::string& sign(std::size_t key, std::string_view bytes);
std::string sign64(std::size_t key, std::string_view bytes);

// The genesis state of three founders in `generation` (set after genesis, which only
// starts at "ZT-mesh-v1" or "ZT-mesh-v2"), on a test network unless `testnet` is false.
// Each call gets fresh caches.
State ledger(Generation generation, bool testnet = true);

// Moves coins from the reserve to the key's account, creating it.
void fund(State& state, std::size_t key, std::uint64_t amount);

// Every coin the state holds: stakes, candidate stakes, reserve, burned, balances and
// exiting amounts. Equal to `supply` in a consistent state.
std::uint64_t coins(const State& state);

// Every ledger field in one text (caches left out), taken by reading each value, so it
// tells two states apart even where they share storage.
std::string fingerprint(const State& state);

// State::execute on a copy of `state`, as the ledger's callers run it, checking the
// laws every operation keeps: a success conserves every coin, and the caller's state
// reads the same afterwards whatever happened. Gives "ok" or the error's reason, and
// the state after a success in `after` when asked.
std::string run(const State& state, const json::Value& operation, State* after = nullptr);

// One row of an operation table: the state it runs on, the operation, its outcome.
struct Case {
  std::string name;
  State state;
  json::Value operation;
  std::string expected;
};

// run() of every row, checking each outcome.
void check_all(const std::vector<Case>& cases);

// A copy of the object with one member set, or taken away.
json::Value with(json::Value object, const std::string& member, json::Value value);
json::Value without(json::Value object, const std::string& member);

// {"payment": base64} of a binary payment from `sender` signed under "ZT/tx/v3".
json::Value binary_transfer(const std::string& chain, std::size_t sender, const std::string& recipient,
                            std::uint64_t amount, std::uint64_t nonce);

// The base64 claim record (claimant's key and its signature over the pilot claim
// bytes) and the operation {"payment": claim, "reward": faucet's signature}.
std::string claim_text(const std::string& chain, std::size_t claimant);
json::Value pilot_claim(const std::string& chain, std::size_t claimant, std::size_t faucet = 0);

// {"chain", "kind", "owner", "nonce"} of an account action by `owner`.
json::Object action_data(const std::string& chain, std::string_view kind, std::size_t owner, std::uint64_t nonce);

// One signature an operation carries: `member` holds `key`'s signature over the data
// under `domain`.
struct Seal {
  std::string member;
  std::size_t key;
  std::string domain;
};

// {"data": data} with the given signatures.
json::Value sealed(const json::Object& data, std::initializer_list<Seal> seals);

// The owner-signed action for the data ("signature" under "owner").
json::Value owner_signed(const json::Object& data, std::size_t owner);

// make(0) ... make(count - 1), built on all cores: operations signed by different keys
// are signed side by side.
template <class Make>
std::vector<json::Value> build_all(std::size_t count, Make make) {
  std::vector<json::Value> built(count);
  Status done = WorkerPool::shared().run(count, [&](std::size_t i) -> Status {
    built[i] = make(i);
    return {};
  });
  (void)done;  // the tasks never fail
  return built;
}

}  // namespace veloran::protocol::ledger_fixture
