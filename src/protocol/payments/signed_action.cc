/*
 * Builds the JSON of a signed account action and, for a join, later adds the faucet's approval.
 * signed_action fills one data object, then has the owner and, when given, the validator key sign
 * it under different domains; authorize_grant signs the same data once more. The signatures cover
 * only the data, so a member added beside it leaves the earlier ones valid, while a change inside
 * it breaks them all.
 */
#include "protocol/payments/signed_action.h"

#include <string>
#include <utility>

#include "crypto/base64.h"
#include "lib/message.h"
#include "protocol/values.h"

namespace veloran::protocol::payments {

Result<json::Value> signed_action(std::string_view chain, const crypto::Key& owner, std::uint64_t nonce,
                                  std::string_view kind, const crypto::Key* validator,
                                  std::optional<std::uint64_t> amount, std::optional<std::string_view> recipient) {
  VL_TRY(identifier(chain));
  json::Object data{{"chain", chain}, {"owner", crypto::b64(owner.public_key())}, {"nonce", nonce}, {"kind", kind}};
  if (validator != nullptr) data.set("validator", crypto::b64(validator->public_key()));
  if (amount) data.set("amount", *amount);
  if (recipient) data.set("recipient", *recipient);
  const json::Value signed_data(std::move(data));

  VL_ASSIGN(std::string signature, owner.sign64(message("owner", signed_data)));
  // Set one by one: an initializer list would copy the 72 KB signature texts.
  json::Object action;
  action.set("data", signed_data);
  action.set("signature", std::move(signature));
  if (validator != nullptr) {
    VL_ASSIGN(std::string proof, validator->sign64(message("possession", signed_data)));
    action.set("proof", std::move(proof));
  }
  return json::Value(std::move(action));
}

Result<json::Value> authorize_grant(const json::Value& action, const crypto::Key& faucet) {
  // The exact member list also refuses an action that already carries a grant, or one built
  // without a validator key and so without a proof.
  VL_TRY(fields(action, {"data", "proof", "signature"}));
  const json::Value& data = *action.find("data");
  const json::Value* kind = data.find("kind");
  if (kind == nullptr || *kind != json::Value("join")) return fail("not a join");
  VL_ASSIGN(std::string grant, faucet.sign64(message("grant", data)));
  json::Value granted = action;
  granted.as_object()->set("grant", std::move(grant));
  return granted;
}

}  // namespace veloran::protocol::payments
