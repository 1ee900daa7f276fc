// Wallet pairing between nodes: the validator's code and offers, the gateway's book of
// offers, and the validator's side of a wallet's link.
#include <algorithm>
#include <utility>

#include "crypto/address.h"
#include "crypto/base64.h"
#include "lib/message.h"
#include "protocol/values.h"
#include "replica/node.h"

namespace veloran::replica {

namespace {

using protocol::member_or_null;

const json::Value& data_of(const json::Value& action) { return member_or_null(action, "data"); }

}  // namespace

Result<std::optional<crypto::Secret>> Node::pairing_code(const std::string& peer) {
  std::optional<std::string> owner = staking::owner_of(state, own());
  if (!owner && state.exiting.contains(profile.owner->address())) owner = profile.owner->address();
  if (!state.staking_enabled()) {
    pairing.issued.reset();
    return std::optional<crypto::Secret>();
  }
  // A founder, another owner's validator, or one an operation already names, is not to
  // be paired: a code then would only mislead.
  const std::string identity_key = crypto::b64(profile.identity->public_key());
  const bool named = std::any_of(pool.begin(), pool.end(), [&](const auto& entry) {
    return member_or_null(data_of(entry.second), "validator") == identity_key;
  });
  if (founders.contains(own()) || (owner && *owner != profile.owner->address()) || named) {
    pairing.issued.reset();
    return std::optional<crypto::Secret>();
  }
  const json::Value previous = owner ? json::Value(crypto::b64(profile.owner->public_key())) : json::Value();
  const std::vector<std::string> sessions = mesh.peers();
  if (!synced(peer) || !std::binary_search(sessions.begin(), sessions.end(), peer)) {
    return std::optional<crypto::Secret>();
  }

  const Instant now = clock.instant();
  std::optional<staking::Local>& issued = pairing.issued;
  if (!issued || now >= issued->expires || issued->gateway_peer != peer) {
    VL_ASSIGN(const crypto::Secret remainder, staking::random());
    crypto::Secret code(staking::code_size);
    std::copy_n(own().begin(), staking::code_prefix_size, code.data());
    std::copy(remainder.view().begin(), remainder.view().end(), code.data() + staking::code_prefix_size);
    issued = staking::Local{std::move(code), peer, now + staking::code_lifetime, now};
  }
  if (now >= issued->next_offer) {
    const json::Value offer = json::Object{{"offer", json::Object{{"tag", staking::tag(issued->code.view())},
                                                                  {"validator", identity_key},
                                                                  {"previous", previous}}}};
    if (!mesh.send(peer, offer)) return std::optional<crypto::Secret>();
    issued->next_offer = now + staking::offer_every;
  }
  return std::optional<crypto::Secret>(crypto::Secret(issued->code.view()));
}

// A validator's offer: kept only when it comes from that validator, and its "previous"
// owner is the one the ledger knows (or one whose stake waits to be taken over).
Status Node::take_offer(const std::string& peer, const json::Value& offer) {
  VL_ASSIGN(const std::string tag, staking::string(offer, "tag"));
  VL_TRY(identifier(tag));
  VL_ASSIGN(const std::string validator, staking::string(offer, "validator"));
  VL_ASSIGN(const std::string address, crypto::identity(validator));
  if (address != peer) return fail("validator");
  const json::Value& previous = *offer.find("previous");
  if (const std::optional<std::string> owner = staking::owner_of(state, address)) {
    const std::string* key = previous.as_string();
    if (key == nullptr) return fail("invalid");
    VL_ASSIGN(const std::string previous_owner, crypto::identity(*key));
    if (previous_owner != *owner) return fail("stale");
  } else if (const std::string* key = previous.as_string()) {
    VL_ASSIGN(const std::string previous_owner, crypto::identity(*key));
    if (!state.exiting.contains(previous_owner)) return fail("stale");
  } else if (!previous.is_null()) {
    return fail("invalid");
  }
  pairing.received_offers.insert_or_assign(peer, staking::Offer{clock.instant() + staking::offer_lifetime, offer});
  return {};
}

// A wallet's link from the gateway: the MAC under the code first (cheap, and it proves
// the sender knows the code), then the owner's action; this node's proofs are added
// and the action goes into the pool. The code is used up only when that succeeds.
Status Node::take_link(const std::string& peer, const json::Value& payload) {
  const std::optional<staking::Local>& issued = pairing.issued;
  if (!issued || !state.staking_enabled() || peer != issued->gateway_peer || clock.instant() >= issued->expires) {
    return fail("unpaired");
  }
  const json::Value& action = *payload.find("action");
  const json::Value& data = data_of(action);
  const std::string identity_key = crypto::b64(profile.identity->public_key());
  const json::Value& kind = member_or_null(data, "kind");
  if (member_or_null(data, "validator") != identity_key || (kind != "join" && kind != "bind")) return fail("link");
  VL_ASSIGN(const std::string mac, staking::string(payload, "mac"));
  VL_TRY(crypto::check_link_mac(issued->code.view(), message("link", action), mac));
  VL_TRY(validate_owner(action));
  const bool bind = kind == "bind";
  if (state.exiting.contains(profile.owner->address()) && !bind) return fail("locked");
  json::Value proven = action;
  if (bind) {
    if (member_or_null(data, "previous") != crypto::b64(profile.owner->public_key())) return fail("previous");
    VL_ASSIGN(std::string handover, profile.owner->sign64(message("handover", data)));
    proven.as_object()->set("handover", std::move(handover));
  }
  VL_ASSIGN(std::string proof, profile.identity->sign64(message("possession", data)));
  proven.as_object()->set("proof", std::move(proof));
  VL_TRY(enqueue(proven));
  pairing.issued.reset();
  return {};
}

Result<bool> Node::link_received(const std::string& waiting, std::uint64_t& scanned) {
  const auto paired = [&](const json::Value& action) {
    return action.find("proof") != nullptr && digest("link-owner", data_of(action)) == waiting;
  };
  for (const auto& [tx, operation] : pool) {
    if (paired(operation)) return true;
  }
  while (scanned < state.height) {
    scanned += 1;
    VL_ASSIGN(const json::Value stored, record(scanned));
    if (paired(member_or_null(member_or_null(stored, "block"), "action"))) return true;
  }
  return false;
}

}  // namespace veloran::replica
