// Genesis and key registration: the one road by which a public key enters the ledger.
#include <string>
#include <string_view>

#include "crypto/address.h"
#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/hash.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "protocol/values.h"

namespace veloran::protocol {

namespace {

constexpr std::string_view signature_scheme = "ML-DSA-87+SLH-DSA-SHA2-256f/AND";
// Hexadecimal spelling of "ZT-testnet:", the prefix of bootstrapped test networks.
constexpr std::string_view test_network_prefix = "5a542d746573746e65743a";

// Returns the digest as raw bytes, not hexadecimal text; key_components is looked up by strings of
// this form.
std::string raw_sha3(std::string_view bytes) {
  const Sha3Digest digest = sha3_512(bytes);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

Result<State> State::from_genesis(const json::Value& document) {
  // The lookups below dereference find() without a null test, so this check of the field names has
  // to come first.
  VL_TRY(fields(document, {"algorithm", "faucet", "founders", "network", "protocol", "reserve", "time"}));
  VL_ASSIGN(std::string_view name, text(*document.find("protocol")));
  const Generation generation = parse_generation(name);
  if (generation != Generation::v1 && generation != Generation::v2) return fail("policy");
  if (*document.find("algorithm") != json::Value(signature_scheme)) return fail("policy");
  VL_ASSIGN(std::string_view network, id(*document.find("network")));
  const json::Array* founders = document.find("founders")->as_array();
  if (founders == nullptr || founders->empty()) return fail("bootstrap");
  VL_ASSIGN(std::uint64_t start, number(*document.find("time"), 1, max_time));
  VL_ASSIGN(std::uint64_t initial_reserve, number(*document.find("reserve"), 0, max_number));
  VL_ASSIGN(std::string_view faucet_key, text(*document.find("faucet")));

  State state;
  state.protocol = generation;
  // The digest is taken over the whole document, so a change to its reserve, founders or time
  // gives another chain. It also serves as the first tip.
  state.chain = digest("genesis", document);
  state.testnet = state.chain == public_test_network_chain || network.starts_with(test_network_prefix);
  state.tip = state.chain;
  state.time = state.genesis_time = start;
  state.faucet = std::string(faucet_key);
  state.reserve = state.supply = initial_reserve;
  // Registered before the founders, so a founder key that reuses one of the faucet key's halves is
  // refused.
  VL_TRY(state.register_key(faucet_key, "faucet"));

  for (const json::Value& founder : *founders) {
    VL_TRY(fields(founder, {"owner", "stake", "validator"}));
    VL_ASSIGN(std::uint64_t stake, number(*founder.find("stake"), min_stake, max_number));
    // Compares with the room left instead of adding first, so the sum cannot wrap. If supply is
    // max_number - 10, a stake of 11 fails.
    if (stake > max_number - state.supply) return fail("supply");
    state.supply += stake;
    VL_ASSIGN(std::string_view owner_key, text(*founder.find("owner")));
    VL_ASSIGN(std::string owner, state.register_key(owner_key, "owner"));
    VL_ASSIGN(std::string_view validator_key, text(*founder.find("validator")));
    VL_ASSIGN(std::string validator, state.register_key(validator_key, "validator"));
    // register_key() accepts the same key again in the same role, so a repeated founder gets
    // through it and is caught here.
    if (state.accounts.contains(owner) || state.validators.contains(validator)) return fail("duplicate");
    state.accounts.set(owner, Account{.balance = 0, .nonce = 0, .granted = true});
    // The owner string is moved only now, after its account has been set under it.
    state.validators.insert(std::move(validator),
                            Validator{.key = std::string(validator_key), .owner = std::move(owner), .stake = stake});
  }

  VL_TRY(state.invariants());
  return state;
}

Result<KeyDigests> digest_key(std::string_view key_text) {
  VL_ASSIGN(const std::string key, crypto::un64(key_text, crypto::public_key_size));
  VL_ASSIGN(std::string address, crypto::address(key));
  const std::string_view bytes = key;
  // The two halves are hashed separately, besides the address of the whole key, so that
  // register_key() can recognise a single half that turns up again in a different key.
  return KeyDigests{.address = std::move(address),
                    .halves = {raw_sha3(bytes.substr(0, crypto::ml_dsa_public_size)),
                               raw_sha3(bytes.substr(crypto::ml_dsa_public_size))}};
}

Result<std::string> State::register_key(std::string_view key_text, std::string_view role) {
  VL_ASSIGN(const KeyDigests key, digest_key(key_text));
  return register_key(key, role);
}

Result<std::string> State::register_key(const KeyDigests& key, std::string_view role) {
  // Every check before the first change, so a refusal leaves the state as it was.
  for (const std::string& half : key.halves) {
    const KeyComponent* first = key_components.find(half);
    // A known half may return only with the same role and address, so registering the same key
    // twice in one role succeeds and changes nothing. A key with another address is refused even
    // if it shares just one half.
    if (first != nullptr && (first->role != role || first->address != key.address)) {
      return fail("reused key component");
    }
  }
  const bool reserves = role != "owner";
  // Owner keys do not reserve their address. Keys in the other roles do, and so cannot take an
  // address that already has an account.
  if (reserves && accounts.contains(key.address)) return fail("account exists");

  if (reserves) reserved.insert(key.address);
  for (const std::string& half : key.halves) {
    if (!key_components.contains(half)) {
      key_components.set(half, KeyComponent{.role = std::string(role), .address = key.address});
    }
  }
  return key.address;
}

}  // namespace veloran::protocol
