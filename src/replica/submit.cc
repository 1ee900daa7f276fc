// Client requests: plain owner operations, the staking gateway's requests and the
// checks they share.
#include <algorithm>
#include <utility>

#include "crypto/address.h"
#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/message.h"
#include "platform/files.h"
#include "protocol/values.h"
#include "replica/node.h"
#include "wire/shape.h"

namespace veloran::replica {

namespace {

using protocol::member_or_null;

// A value that is not a string matches none of the words, so a missing or mistyped member is
// refused just as a wrong word is.
bool text_is(const json::Value& value, std::initializer_list<std::string_view> texts) {
  const std::string* text = value.as_string();
  return text != nullptr && std::find(texts.begin(), texts.end(), *text) != texts.end();
}

const json::Value& data_of(const json::Value& action) { return member_or_null(action, "data"); }

// Looks through both tables, since a stake may belong to a validator or to a candidate.
// validate_owner refuses a join or bind when this finds the owner in either one.
bool owns_any(const protocol::State& state, std::string_view owner) {
  return std::any_of(state.validators.begin(), state.validators.end(),
                     [&](const auto& entry) { return entry.second.owner == owner; }) ||
         std::any_of(state.candidates.begin(), state.candidates.end(),
                     [&](const auto& entry) { return entry.second.owner == owner; });
}

json::Value queued() { return json::Object{{"queued", true}}; }

}  // namespace

// The presence of "staking" picks the path. Without it the action goes straight to enqueue, whose
// own result is returned. With it, the kind picks one of the gateway's requests, and those that
// enqueue an action answer with queued() instead.
Result<json::Value> Node::submit(const json::Value& request) {
  const json::Value* staking = request.find("staking");
  if (staking == nullptr) {
    if (!settings.staking_gateway) return fail("missing");
    // The field check has to come first: the next line dereferences what find returns without a
    // null test.
    VL_TRY(wire::fields(request, {"action"}));
    const json::Value& action = *request.find("action");
    // Grants and the gateway's own kinds come only through their requests.
    if (!text_is(member_or_null(data_of(action), "kind"), {"withdraw", "transfer", "exit", "join"})) {
      return fail("action");
    }
    if (action.find("grant") != nullptr) return fail("action");
    return enqueue(action);
  }
  // Tested before the kind is read, so a node without the gateway, or a ledger without staking,
  // answers "unavailable" even to an unknown kind.
  if (!settings.staking_gateway || !state.staking_enabled()) return fail("unavailable");
  const std::string* kind = staking->as_string();
  if (kind == nullptr) return fail("invalid");
  // pair and redeem check their own field lists. resolve and voucher are also called from those
  // two with larger requests, so their lists are checked in the branches here and not inside them.
  if (*kind == "pair") return pair(request);
  if (*kind == "resolve") {
    VL_TRY(wire::fields(request, {"staking", "tag"}));
    return resolve(request);
  }
  if (*kind == "serial") {
    VL_TRY(wire::fields(request, {"staking", "code"}));
    // Only works out the serial and checks that it can still be claimed. Nothing is queued or
    // reserved, so the same code can be asked about again before it is redeemed.
    VL_ASSIGN(std::string serial, voucher(request));
    return json::Value(json::Object{{"serial", std::move(serial)}});
  }
  if (*kind == "redeem") return redeem(request);
  if (*kind == "submit") {
    VL_TRY(wire::fields(request, {"staking", "action"}));
    const json::Value& action = *request.find("action");
    // Narrower than the plain path above, which also takes transfer and join.
    if (!text_is(member_or_null(data_of(action), "kind"), {"withdraw", "exit"})) return fail("action");
    VL_TRY(enqueue(action));
    return queued();
  }
  return fail("action");
}

// The wallet's paired action, sent to the validator whose offer the tag names.
Result<json::Value> Node::pair(const json::Value& request) {
  VL_TRY(wire::fields(request, {"staking", "tag", "mac", "action"}));
  // The tag is resolved afresh here, so an offer that has expired since the wallet first looked it
  // up ends the pairing now.
  VL_ASSIGN(const json::Value resolved, resolve(request));
  VL_ASSIGN(const std::string peer, staking::string(resolved, "id"));
  VL_ASSIGN(std::string mac, staking::string(request, "mac"));
  VL_TRY(identifier(mac));
  const json::Value& action = *request.find("action");
  const json::Value& data = data_of(action);
  // resolve sets "validator" and "previous" in each result, so both can be dereferenced. A missing
  // member reads as null on either side, so a join that names no previous owner matches only an
  // offer that names none either.
  if (member_or_null(data, "validator") != *resolved.find("validator") ||
      member_or_null(data, "previous") != *resolved.find("previous") ||
      !text_is(member_or_null(data, "kind"), {"join", "bind"})) {
    return fail("unpaired");
  }
  // Checked before the send, so the peer is handed only an action that this node's own state
  // accepts. The action goes to the peer and is not put in this node's pool.
  VL_TRY(validate_owner(action));
  const json::Value link = json::Object{{"link", json::Object{{"action", action}, {"mac", std::move(mac)}}}};
  if (!mesh.send(peer, link)) return fail("unpaired");
  // The digest covers the data alone, so it does not depend on the owner's signature or on the
  // mac.
  return json::Value(json::Object{{"waiting", digest("link-owner", data)}});
}

// A voucher redeemed: the wallet's action countersigned with the funding key.
Result<json::Value> Node::redeem(const json::Value& request) {
  VL_TRY(wire::fields(request, {"staking", "code", "action"}));
  VL_ASSIGN(const std::string serial, voucher(request));
  const json::Value& action = *request.find("action");
  const json::Value& data = data_of(action);
  // The serial worked out from the code must equal the one in the data. As the owner signs the
  // data, the signature also fixes which voucher is being spent.
  if (member_or_null(data, "kind") != "redeem" || member_or_null(data, "serial") != serial) return fail("serial");
  VL_TRY(validate_owner(action));
  // A reserve exactly equal to the grant still passes.
  if (state.reserve < staking::voucher_grant) return fail("exhausted");
  // voucher() has made sure the funding key is there.
  VL_ASSIGN(std::string grant, profile.funding->sign64(message("voucher", data)));
  // The request is const, so the grant goes into a copy. It is added only after validate_owner,
  // which checks the action against the fields "data" and "signature" alone.
  json::Value granted = action;
  granted.as_object()->set("grant", std::move(grant));
  VL_TRY(enqueue(granted));
  return queued();
}

// Finds the one live offer with the request's tag and returns the offering peer's identifier with
// the offer's validator and previous owner. No match and two matches give the same error word.
Result<json::Value> Node::resolve(const json::Value& request) const {
  const std::string* tag = member_or_null(request, "tag").as_string();
  if (tag == nullptr) return fail("invalid");
  VL_TRY(identifier(*tag));
  // Read once, so that all offers are judged against the same instant.
  const Instant now = clock.instant();
  const std::pair<const std::string, staking::Offer>* match = nullptr;
  for (const auto& entry : pairing.received_offers) {
    const auto& [peer, received] = entry;
    // An offer is already dead at the very instant of its expiry, and one from a peer that is not
    // synced does not count. The loop goes on after a match so that a second one can be noticed.
    if (member_or_null(received.offer, "tag") != *tag || now >= received.expiry || !synced(peer)) continue;
    // Two validators offering one tag cannot both be the wallet's: neither is.
    if (match != nullptr) return fail("unpaired");
    match = &entry;
  }
  if (match == nullptr) return fail("unpaired");
  return json::Value(json::Object{{"id", match->first},
                                  {"validator", member_or_null(match->second.offer, "validator")},
                                  {"previous", member_or_null(match->second.offer, "previous")}});
}

// Checks an owner's action against the current state and the pool, changing neither, and returns
// the owner's address. The signature comes last, so only a successful return shows that the owner
// signed the data.
Result<std::string> Node::validate_owner(const json::Value& action) const {
  VL_TRY(wire::fields(action, {"data", "signature"}));
  const json::Value& data = *action.find("data");
  if (member_or_null(data, "chain") != state.chain) return fail("network");
  VL_ASSIGN(const std::string owner_key, staking::string(data, "owner"));
  VL_ASSIGN(const std::string owner_bytes, crypto::un64(owner_key, crypto::public_key_size));
  VL_ASSIGN(const std::string owner, crypto::address(owner_bytes));

  const protocol::Account* found = state.accounts.find(owner);
  // An owner without an account is treated as a default account and not refused here.
  const protocol::Account account = found != nullptr ? *found : protocol::Account{};
  const json::Value& nonce = member_or_null(data, "nonce");
  // The nonce must be exactly one above the account's: with 4 in the account only 5 passes. A
  // nonce that is no number gives an empty optional, which differs from every number.
  if (nonce.as_u64() != account.nonce + 1) return fail("nonce");
  // The account's nonce does not show what is still waiting, so the pool is searched for an action
  // with the same owner and nonce. Keys are compared as text because the data carries the key and
  // not the address.
  for (const auto& [tx, operation] : pool) {
    const json::Value& pooled = data_of(operation);
    if (member_or_null(pooled, "owner") == owner_key && member_or_null(pooled, "nonce") == nonce) return fail("busy");
  }

  const std::string* kind = member_or_null(data, "kind").as_string();
  if (kind == nullptr) return fail("invalid");
  if (*kind == "join" || *kind == "bind") {
    VL_ASSIGN(const std::string validator_key, staking::string(data, "validator"));
    VL_ASSIGN(const std::string validator, crypto::identity(validator_key));
    if (state.exiting.contains(owner) || owns_any(state, owner)) return fail("already");
    // Empty when nobody owns the validator. A join needs it empty, while a bind uses it to choose
    // between its two forms.
    const std::optional<std::string> current = staking::owner_of(state, validator);
    if (*kind == "join") {
      VL_TRY(wire::fields(data, {"chain", "owner", "nonce", "kind", "validator", "amount"}));
      if (current) return fail("already");
      const std::optional<std::uint64_t> amount = data.find("amount")->as_u64();
      if (!amount) return Error("integer").context("amount");
      // Both ends are allowed: exactly the minimum stake and exactly the whole balance pass.
      if (*amount < protocol::min_stake || *amount > account.balance) return fail("funds");
    } else {
      VL_ASSIGN(const std::string previous_key, staking::string(data, "previous"));
      VL_ASSIGN(const std::string previous, crypto::identity(previous_key));
      if (previous == owner) return fail("stale");
      // The state decides which fields a bind must have. While the validator has an owner, only
      // "previous" is compared with it; once it has none, the action must also name the amount and
      // the time of the lock left behind.
      if (current) {
        VL_TRY(wire::fields(data, {"chain", "owner", "nonce", "kind", "validator", "previous"}));
        if (*current != previous) return fail("stale");
      } else {
        VL_TRY(wire::fields(data, {"chain", "owner", "nonce", "kind", "validator", "previous", "amount", "until"}));
        // The stake must be the one the previous owner left: exactly its lock.
        const protocol::Exiting* left = state.exiting.find(previous);
        if (left == nullptr) return fail("stale");
        const std::optional<std::uint64_t> amount = data.find("amount")->as_u64();
        const std::optional<std::uint64_t> until = data.find("until")->as_u64();
        // Compared as optionals, so a value that is no number is empty and counts as a mismatch.
        if (amount != left->amount || until != left->until) return fail("stale");
      }
    }
  } else if (*kind == "redeem") {
    VL_TRY(wire::fields(data, {"chain", "owner", "nonce", "kind", "serial"}));
  } else {
    // Kinds that the other paths accept, such as withdraw, exit and transfer, end here.
    return fail("kind");
  }

  VL_ASSIGN(const std::string signature, staking::string(action, "signature"));
  VL_TRY(crypto::check_signature(owner_key, signature, message("owner", data)));
  return owner;
}

Result<std::string> Node::voucher(const json::Value& request) const {
  if (!settings.wallet_codes || !state.testnet || profile.funding == nullptr) return fail("unavailable");
  // Read in place: the code is a secret, and a copy would outlive this call unwiped.
  const std::string* code = member_or_null(request, "code").as_string();
  if (code == nullptr) return fail("invalid");
  // The chain goes into the serial along with the code.
  VL_ASSIGN(std::string serial, staking::serial(state.chain, *code));
  // Only an empty regular file of that name, in a folder that is no link, makes the
  // code valid; nothing on the way is followed.
  VL_ASSIGN(const std::optional<platform::FileStatus> file, platform::entry_status(profile.dir + "/vouchers", serial));
  if (!file || file->type != platform::FileType::regular || file->size != 0) return fail("invalid");
  if (state.redeemed.contains(serial)) return fail("claimed");
  // The redeemed set does not cover an action still waiting in the pool, so the pool is searched
  // too. Without this, a second redeem of the same serial could be queued behind the first.
  for (const auto& [tx, operation] : pool) {
    if (member_or_null(data_of(operation), "serial") == serial) return fail("claimed");
  }
  return serial;
}

}  // namespace veloran::replica
