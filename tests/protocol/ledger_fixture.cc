/*
 * Builds ledgers, signed operations and their JSON forms from numbered test keys, and runs
 * operations through State::execute under checks that apply whatever the operation is. ledger()
 * copies a genesis state built once per network, the operation builders get their signatures from
 * the cache in sign(), and run() compares fingerprints and counts coins around the call. A failure
 * while building a fixture aborts the process, while a broken expectation in run() is reported as
 * a test failure.
 */
#include "ledger_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "crypto/base64.h"
#include "lib/hash.h"
#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "protocol/votes/vote_cache.h"
#include "support/keys.h"

namespace veloran::protocol::ledger_fixture {

namespace {

// Ends the process because its callers return values, and GoogleTest's fatal assertions work only
// in functions that return void.
[[noreturn]] void stop(const char* what, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.message().c_str());
  std::abort();
}

std::string raw(std::string_view hex) {
  Result<std::string> bytes = from_hex(hex);
  if (!bytes.ok()) stop("hexadecimal", bytes.error());
  return *std::move(bytes);
}

std::string big_endian(std::uint64_t n) {
  std::string bytes(8, '\0');
  // Fills from the last byte to the first, taking the lowest eight bits each time: 258 becomes six
  // zero bytes, then 1 and 2.
  for (int i = 7; i >= 0; --i, n >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
  return bytes;
}

State genesis(bool testnet) {
  json::Array founders;
  for (std::size_t i = 0; i < 3; ++i) {
    founders.push_back(json::Object{{"owner", key_text(founder_owner(i))},
                                    {"validator", key_text(founder_validator(i))},
                                    {"stake", founder_stake}});
  }
  std::string network = sha3_512_hex("ledger fixture network");
  // Swaps 22 hexadecimal digits for 22 others, so the name keeps its 128 digits. This is the only
  // difference between the two genesis documents.
  if (testnet) network.replace(0, 22, "5a542d746573746e65743a");
  const json::Value document = json::Object{{"protocol", "ZT-mesh-v2"},
                                            {"algorithm", "ML-DSA-87+SLH-DSA-SHA2-256f/AND"},
                                            {"network", network},
                                            {"time", genesis_time},
                                            {"reserve", genesis_reserve},
                                            {"faucet", key_text(0)},
                                            {"founders", std::move(founders)}};
  // The document passes through the program's own genesis code, so the fixture starts from a state
  // that code accepted.
  Result<State> state = State::from_genesis(document);
  if (!state.ok()) stop("ledger fixture genesis", state.error());
  return *std::move(state);
}

}  // namespace

std::string key_text(std::size_t key) { return crypto::b64(veloran::testing::test_key(key)->public_key()); }

const std::string& address(std::size_t key) { return veloran::testing::test_key(key)->address(); }

// The same key and bytes give the same signature for the rest of the process, since entries are
// never erased. Callers may therefore hold the reference.
const std::string& sign(std::size_t key, std::string_view bytes) {
  static std::mutex mutex;
  // Nodes stay put, so the references handed out stay valid.
  static std::map<std::pair<std::size_t, std::string>, std::string> signatures;
  // The digest stands in for the message, so long inputs do not fill the map.
  std::pair<std::size_t, std::string> slot(key, sha3_512_hex(bytes));
  {
    const std::lock_guard hold(mutex);
    if (auto found = signatures.find(slot); found != signatures.end()) return found->second;
  }
  // Signed outside the lock so that other keys sign meanwhile; a race signs twice and
  // keeps the first.
  Result<std::string> signature = veloran::testing::test_key(key)->sign(bytes);
  if (!signature.ok()) stop("test signature", signature.error());
  const std::lock_guard hold(mutex);
  // If another thread stored its signature first, try_emplace leaves that entry alone and both
  // callers get a reference to the same string.
  return signatures.try_emplace(std::move(slot), *std::move(signature)).first->second;
}

std::string sign64(std::size_t key, std::string_view bytes) { return crypto::b64(sign(key, bytes)); }

State ledger(Generation generation, bool testnet) {
  // Both genesis states are built on the first call, under the thread-safe initialisation of local
  // statics, and are only copied afterwards.
  static const State main_network = genesis(false);
  static const State test_network = genesis(true);
  State state = testnet ? test_network : main_network;
  // Changes the generation alone; the other fields stay as the v2 genesis set them.
  state.protocol = generation;
  // Replaces the caches that came with the copy, so a test does not start with entries left by an
  // earlier user of the same static state.
  state.payment_cache = SharedCache<payments::PaymentCache>();
  state.vote_cache = SharedCache<votes::VoteCache>();
  return state;
}

void fund(State& state, std::size_t key, std::uint64_t amount) {
  // Takes the coins from the reserve so that the supply still holds. The reserve must cover the
  // amount, because unsigned subtraction would wrap.
  state.reserve -= amount;
  const Account* held = state.accounts.find(address(key));
  // An existing account keeps its nonce and grant; a new one starts from the defaults.
  Account account = held != nullptr ? *held : Account{};
  account.balance += amount;
  state.accounts.set(address(key), account);
}

// Adds up the places that hold coins, for comparison with the supply. A new kind of holding has to
// be added here too, or run() will report its coins as lost. Of a candidate only the stake is
// counted, not the deposit field.
std::uint64_t coins(const State& state) {
  std::uint64_t sum = state.reserve + state.burned;
  for (const auto& [address, validator] : state.validators) sum += validator.stake;
  for (const auto& [address, candidate] : state.candidates) sum += candidate.stake;
  for (const auto& [address, account] : state.accounts) sum += account.balance;
  for (const auto& [owner, record] : state.exiting) sum += record.amount;
  return sum;
}

// Turns the state into canonical text, so two states can be compared as strings. A field missing
// from this list can change without run() noticing. The payment and vote caches are left out, so
// filling them does not count as a change.
std::string fingerprint(const State& state) {
  json::Array validators;
  for (const auto& [address, v] : state.validators) validators.push_back(json::Array{address, v.key, v.owner, v.stake});
  json::Array accounts;
  for (const auto& [address, a] : state.accounts)
    accounts.push_back(json::Array{address, a.balance, a.nonce, a.granted});
  json::Array exiting;
  for (const auto& [owner, e] : state.exiting) exiting.push_back(json::Array{owner, e.amount, e.until});
  json::Array candidates;
  for (const auto& [address, c] : state.candidates) {
    candidates.push_back(json::Array{address, c.key, c.owner, c.stake, c.deposit, c.eligible, c.activation});
  }
  json::Array components;
  for (const auto& [half, k] : state.key_components) components.push_back(json::Array{to_hex(half), k.role, k.address});
  json::Array scores;
  for (const auto& [address, score] : state.scores) scores.push_back(json::Array{address, score});
  // Keeps its default value when there is no activity, which differs from a record with an empty
  // list of rows.
  json::Value activity;
  if (state.activity) {
    json::Array rows;
    for (const auto& [address, r] : state.activity->rows) {
      rows.push_back(json::Array{address, r.joined, r.missed, r.answered, r.responded});
    }
    activity = json::Array{state.activity->tip, state.activity->start, state.activity->started_at, std::move(rows)};
  }
  json::Value challenge;
  if (state.challenge) challenge = json::Array{state.challenge->period, state.challenge->height, state.challenge->time};
  return canonical(json::Array{rules(state.protocol).name,
                               state.chain,
                               state.testnet,
                               state.tip,
                               state.height,
                               state.epoch,
                               state.time,
                               state.genesis_time,
                               state.faucet,
                               state.reserve,
                               state.supply,
                               std::move(validators),
                               std::move(accounts),
                               std::move(exiting),
                               json::Array(state.redeemed.begin(), state.redeemed.end()),
                               json::Array(state.reserved.begin(), state.reserved.end()),
                               std::move(activity),
                               std::move(candidates),
                               state.registry_period,
                               state.admission_credit,
                               std::move(challenge),
                               state.challenge_tip,
                               state.burned,
                               state.last_leak_time,
                               state.last_leak_height,
                               std::move(scores),
                               state.frame_budget,
                               std::move(components)});
}

// Returns "ok" or the reason of the error, the form in which cases state what they expect.
std::string run(const State& state, const json::Value& operation, State* after) {
  const std::string before = fingerprint(state);
  Result<State> result = State::execute(state, operation);
  // Placed before the early return so that a refused operation is also held to leaving its input
  // alone.
  EXPECT_EQ(fingerprint(state), before) << "the caller's state changed";
  if (!result.ok()) return result.error().reason();
  EXPECT_EQ(coins(*result), result->supply) << "a coin was made or lost";
  // Written last and only on success: after an error the target keeps its old value, and it may
  // even be the input state itself.
  if (after != nullptr) *after = *std::move(result);
  return "ok";
}

void check_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(run(c.state, c.operation), c.expected) << c.name;
}

// Works on its own copy, so one valid operation can serve as the base for many altered ones. The
// value must hold an object, since the result of as_object() is used without a test.
json::Value with(json::Value object, const std::string& member, json::Value value) {
  object.as_object()->set(member, std::move(value));
  return object;
}

json::Value without(json::Value object, const std::string& member) {
  object.as_object()->erase(member);
  return object;
}

json::Value binary_transfer(const std::string& chain, std::size_t sender, const std::string& recipient,
                            std::uint64_t amount, std::uint64_t nonce) {
  // Fixed order: chain, recipient, amount, nonce, sender's public key. The signature is appended
  // to these bytes before the whole is encoded.
  const std::string record = raw(chain) + raw(recipient) + big_endian(amount) + big_endian(nonce) +
                             veloran::testing::test_key(sender)->public_key();
  // The prefix and zero byte are signed but not sent. The zero is built separately because a
  // literal would end at it when converted to a string.
  const std::string& signature = sign(sender, "ZT/tx/v3" + std::string(1, '\0') + record);
  return json::Object{{"payment", crypto::b64(record + signature)}};
}

std::string claim_text(const std::string& chain, std::size_t claimant) {
  const std::string& key = veloran::testing::test_key(claimant)->public_key();
  // The chain is part of the signed bytes but not of the claim, so a claim made for another chain
  // has the same layout and differs only in its signature.
  const std::string& signature = sign(claimant, "ZT/pilot/claim/v1" + std::string(1, '\0') + raw(chain) + key);
  return crypto::b64(key + signature);
}

json::Value pilot_claim(const std::string& chain, std::size_t claimant, std::size_t faucet) {
  const std::string claim = claim_text(chain, claimant);
  // The faucet signs the finished claim text, which includes the claimant's signature, so the
  // claim has to be made first.
  std::string reward = sign64(faucet, message("reward", json::Value(claim)));
  json::Object operation;
  operation.set("payment", claim);
  operation.set("reward", std::move(reward));
  return operation;
}

// Holds the members that actions share; further ones must be set before sealed(), which signs the
// data as it stands.
json::Object action_data(const std::string& chain, std::string_view kind, std::size_t owner, std::uint64_t nonce) {
  return json::Object{{"chain", chain}, {"kind", kind}, {"owner", key_text(owner)}, {"nonce", nonce}};
}

json::Value sealed(const json::Object& data, std::initializer_list<Seal> seals) {
  const json::Value value(data);
  json::Object operation;
  operation.set("data", value);
  // Each seal signs the same data under its own domain and none covers another seal, so their
  // order does not affect the signatures.
  for (const Seal& seal : seals) operation.set(seal.member, sign64(seal.key, message(seal.domain, value)));
  return operation;
}

json::Value owner_signed(const json::Object& data, std::size_t owner) {
  return sealed(data, {{"signature", owner, "owner"}});
}

}  // namespace veloran::protocol::ledger_fixture
