// Execution of one ledger operation: the dispatch by shape, batches, upgrades, removal
// of inactive validators, transfers, pilot claims and the checks every signed account
// action shares. The staking kinds' own steps are in staking.cc.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/hex.h"
#include "lib/message.h"
#include "lib/worker_pool.h"
#include "protocol/payments/account_action.h"
#include "protocol/payments/transfer.h"
#include "protocol/values.h"

namespace veloran::protocol {

namespace payments {

Status check_member_signature(const AccountAction& action, std::string_view member, std::string_view key,
                              std::string_view domain) {
  VL_ASSIGN(std::string_view signature_text, text(member_or_null(action.operation, member)));
  return crypto::check_signature(key, signature_text, message(domain, action.data));
}

}  // namespace payments

namespace {

using payments::AccountAction;

// Pilot claim: the claimant's public key and its signature over claim_tag, one zero
// byte, the raw chain identifier and the same public key.
constexpr std::string_view claim_tag = "ZT/pilot/claim/v1";
constexpr std::size_t claim_size = crypto::public_key_size + crypto::signature_size;  // 57179
constexpr std::uint64_t claim_amount = 100000000;

// Each generation an upgrade may lead from, with the one it leads to.
constexpr std::pair<Generation, Generation> upgrades[] = {
    {Generation::v1, Generation::v2}, {Generation::v2, Generation::v3}, {Generation::v3, Generation::v4},
    {Generation::v4, Generation::v5}, {Generation::v5, Generation::v6}, {Generation::v6, Generation::v7},
    {Generation::v7, Generation::v8}, {Generation::v8, Generation::v9}, {Generation::v9, Generation::v10},
};

Status run_batch(State& state, const json::Value& operation) {
  VL_TRY(fields(operation, {"batch"}));
  const json::Array* items = operation.find("batch")->as_array();
  if (items == nullptr || items->size() < 2 || items->size() > payments::transfers_per_block(state.protocol) ||
      !std::all_of(items->begin(), items->end(), is_transfer)) {
    return fail("batch");
  }
  // Every element decodes against the state before any is paid, so the decodings are
  // independent and their signatures are checked side by side. The sender keys'
  // digests are worked out there too, leaving the payments little to do one by one.
  struct Decoded {
    payments::Payment payment;
    KeyDigests sender;
  };
  std::vector<std::optional<Decoded>> decoded(items->size());
  VL_TRY(WorkerPool::shared().run(items->size(), [&](std::size_t i) -> Status {
    VL_ASSIGN(payments::Payment payment, state.decode_transfer((*items)[i]));
    // Decoding checked a signature under this key, so its digests cannot fail.
    VL_ASSIGN(KeyDigests sender, digest_key(payment.owner));
    decoded[i].emplace(Decoded{std::move(payment), std::move(sender)});
    return {};
  }));
  for (std::optional<Decoded>& element : decoded) VL_TRY(state.pay(std::move(element->payment), element->sender));
  return {};
}

Status upgrade(State& state, const json::Value& operation) {
  VL_TRY(fields(operation, {"upgrade"}));
  const std::string* name = operation.find("upgrade")->as_string();
  const auto* step = std::find_if(std::begin(upgrades), std::end(upgrades),
                                  [&](const auto& pair) { return pair.first == state.protocol; });
  if (step == std::end(upgrades) || name == nullptr || parse_generation(*name) != step->second) {
    return fail("upgrade");
  }
  if (step->second == Generation::v7 && !state.candidates.empty()) return fail("unprocessed deposits");
  state.protocol = step->second;
  return {};
}

Status remove_inactive(State& state, const json::Value& operation) {
  VL_TRY(fields(operation, {"inactive"}));
  VL_ASSIGN(const std::string_view validator, id(*operation.find("inactive")));
  if (!state.activity || !state.activity->can_remove(state, validator)) return fail("ineligible exit");
  return payments::remove_validator(state, validator);
}

Status transfer(State& state, const json::Value& operation) {
  VL_ASSIGN(payments::Payment payment, state.decode_transfer(operation));
  return state.pay(std::move(payment));
}

// The pilot claim: test coins for a key that never had its grant, countersigned by the
// faucet.
Status wallet_grant(State& state, const json::Value& operation) {
  if (state.staking_enabled() && !state.testnet) return fail("test network only");
  VL_TRY(fields(operation, {"payment", "reward"}));
  const json::Value& payment = *operation.find("payment");
  VL_ASSIGN(const std::string_view claim_text, text(payment));
  VL_ASSIGN(const std::string claim, crypto::un64(claim_text, claim_size));
  const std::string_view key = std::string_view(claim).substr(0, crypto::public_key_size);
  VL_ASSIGN(const std::string claimant, state.register_key(crypto::b64(key), "owner"));
  const Account* found = state.accounts.find(claimant);
  Account account = found != nullptr ? *found : Account{};
  if (account.granted) return fail("claimed");
  if (state.reserve < claim_amount) return fail("exhausted");
  VL_ASSIGN(const std::string raw_chain, from_hex(state.chain));
  const std::string claimed = std::string(claim_tag) + '\0' + raw_chain + std::string(key);
  VL_TRY(crypto::verify(key, claimed, std::string_view(claim).substr(crypto::public_key_size)));
  VL_ASSIGN(const std::string_view reward, text(member_or_null(operation, "reward")));
  VL_TRY(crypto::check_signature(state.faucet, reward, message("reward", payment)));
  account.balance += claim_amount;
  account.granted = true;
  state.accounts.set(claimant, account);
  state.reserve -= claim_amount;
  return {};
}

// A test-network voucher, countersigned by the faucet, redeemed once for a grant.
Status redeem_step(State& state, AccountAction& action) {
  VL_ASSIGN(const std::string_view serial, id(member_or_null(action.data, "serial")));
  if (state.redeemed.contains(serial)) return fail("spent");
  if (state.reserve < payments::grant_amount) return fail("exhausted");
  VL_TRY(payments::check_member_signature(action, "grant", state.faucet, "voucher"));
  state.redeemed.insert(std::string(serial));
  state.reserve -= payments::grant_amount;
  action.account.balance += payments::grant_amount;
  return {};
}

using Step = Status (*)(State&, AccountAction&);

// The kind's row of the account actions: whether it is allowed here, and the exact
// members of its data (checked first) and of the operation. Returns its step.
Result<Step> kind_step(const State& state, std::string_view kind, const json::Value& operation,
                       const json::Value& data) {
  if (kind == "join") {
    VL_TRY(fields(data, {"amount", "chain", "kind", "nonce", "owner", "validator"}));
    if (!fields(operation, {"data", "proof", "signature"}).ok()) {
      VL_TRY(fields(operation, {"data", "grant", "proof", "signature"}));
      if (state.staking_enabled()) return fail("funded join disabled");
    }
    return &payments::join_step;
  }
  if (kind == "bind") {
    if (!state.staking_enabled()) return fail("kind");
    if (data.find("until") != nullptr) {
      VL_TRY(fields(data, {"amount", "chain", "kind", "nonce", "owner", "previous", "until", "validator"}));
    } else {
      VL_TRY(fields(data, {"chain", "kind", "nonce", "owner", "previous", "validator"}));
    }
    VL_TRY(fields(operation, {"data", "handover", "proof", "signature"}));
    return &payments::bind_step;
  }
  if (kind == "exit" || kind == "withdraw") {
    VL_TRY(fields(data, {"chain", "kind", "nonce", "owner"}));
    VL_TRY(fields(operation, {"data", "signature"}));
    return kind == "exit" ? &payments::exit_step : &payments::withdraw_step;
  }
  if (kind == "redeem") {
    if (!state.staking_enabled() || !state.testnet) return fail("kind");
    VL_TRY(fields(data, {"chain", "kind", "nonce", "owner", "serial"}));
    VL_TRY(fields(operation, {"data", "grant", "signature"}));
    return &redeem_step;
  }
  return fail("kind");
}

Status account_action(State& state, const json::Value& operation) {
  // A "data" that is missing or no object has no kind either.
  const json::Value& data = member_or_null(operation, "data");
  VL_ASSIGN(const std::string_view kind, text(member_or_null(data, "kind")));
  VL_ASSIGN(const Step step, kind_step(state, kind, operation, data));

  if (*data.find("chain") != json::Value(state.chain)) return fail("network");
  VL_ASSIGN(const std::string_view owner_key, text(*data.find("owner")));
  VL_ASSIGN(std::string owner, state.register_key(owner_key, "owner"));
  const Account* found = state.accounts.find(owner);
  const Account account = found != nullptr ? *found : Account{};
  VL_ASSIGN(const std::uint64_t nonce, number(*data.find("nonce"), 1, max_number));
  if (nonce - 1 != account.nonce) return fail("nonce");
  VL_ASSIGN(const std::string_view signature, text(*operation.find("signature")));
  VL_TRY(crypto::check_signature(owner_key, signature, message("owner", data)));
  std::optional<std::string> owned;
  for (const auto& [address, validator] : state.validators) {
    if (validator.owner == owner) {
      owned = address;
      break;
    }
  }

  AccountAction action{
      .operation = operation, .data = data, .owner = std::move(owner), .account = account, .owned = std::move(owned)};
  VL_TRY(step(state, action));
  // Every successful account action consumes one nonce.
  state.accounts.set(action.owner,
                     Account{.balance = action.account.balance, .nonce = nonce, .granted = action.account.granted});
  return {};
}

Status apply(State& state, const json::Value& operation) {
  VL_ASSIGN(const json::Object* members, map(operation));
  if (members->empty()) return {};
  if (members->contains("batch")) return run_batch(state, operation);
  if (members->contains("upgrade")) return upgrade(state, operation);
  if (members->contains("inactive")) return remove_inactive(state, operation);
  if (is_transfer(operation)) return transfer(state, operation);
  if (members->contains("payment")) return wallet_grant(state, operation);
  return account_action(state, operation);
}

}  // namespace

Result<State> State::execute(State state, const json::Value& operation) {
  VL_TRY(apply(state, operation));
  return state;
}

}  // namespace veloran::protocol
