/*
 * Checks the JSON actions that signed_action builds and that authorize_grant extends, by reading
 * their members and verifying each signature against the key and domain expected for it. An action
 * keeps its content under "data", and the signatures stand beside it, so a grant can be added
 * later without touching the earlier ones. A transfer is also decoded by a State, which ties the
 * builder to the ledger's own reading. The last test covers malformed input.
 */
#include "protocol/payments/signed_action.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/json/value.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "protocol/values.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::protocol::payments {
namespace {

using veloran::testing::hex_id;
using veloran::testing::outcome;

const std::string chain = hex_id('c');

// Hands out a reference to a key held by the test support, so callers must not keep it longer than
// that key lives.
const crypto::Key& key(int i) { return *veloran::testing::test_key(i); }
std::string key_text(int i) { return crypto::b64(key(i).public_key()); }

// Lists names in the object's own order, which the expected lists below have to follow. The value
// must be an object, as the pointer is used unchecked.
std::vector<std::string> members(const json::Value& value) {
  std::vector<std::string> names;
  for (const auto& [name, member] : *value.as_object()) names.push_back(name);
  return names;
}

// The member's signature by `signer` over the action's data under `domain`.
std::string check(const json::Value& action, const char* member, int signer, const char* domain) {
  // The domain is part of the signed message, so a signature made for one purpose does not verify
  // for another. The member must exist and hold text.
  return outcome(crypto::check_signature(key_text(signer), *action.find(member)->as_string(),
                                         message(domain, *action.find("data"))));
}

TEST(SignedAction, ExitCarriesOnlyTheCommonMembers) {
  const Result<json::Value> action = signed_action(chain, key(1), 7, "exit", nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(action.ok()) << outcome(action);
  EXPECT_EQ(members(*action), (std::vector<std::string>{"data", "signature"}));
  // Compares the whole data object, so a stray amount, validator or recipient would fail here.
  EXPECT_EQ(*action->find("data"),
            json::Value(json::Object{{"chain", chain}, {"kind", "exit"}, {"owner", key_text(1)}, {"nonce", 7}}));
  EXPECT_EQ(check(*action, "signature", 1, "owner"), "ok");
}

TEST(SignedAction, JoinCarriesAProofAndAGrantMakesItAGrantedJoin) {
  const Result<json::Value> join = signed_action(chain, key(1), 1, "join", &key(2), min_stake, std::nullopt);
  ASSERT_TRUE(join.ok()) << outcome(join);
  EXPECT_EQ(members(*join), (std::vector<std::string>{"data", "proof", "signature"}));
  EXPECT_EQ(members(*join->find("data")),
            (std::vector<std::string>{"amount", "chain", "kind", "nonce", "owner", "validator"}));
  EXPECT_EQ(*join->find("data")->find("validator"), json::Value(key_text(2)));
  EXPECT_EQ(*join->find("data")->find("amount"), json::Value(min_stake));
  EXPECT_EQ(check(*join, "signature", 1, "owner"), "ok");
  // The validator key signs the same data as the owner but under its own domain, which proves that
  // its holder agreed to this join.
  EXPECT_EQ(check(*join, "proof", 2, "possession"), "ok");

  const Result<json::Value> granted = authorize_grant(*join, key(0));
  ASSERT_TRUE(granted.ok()) << outcome(granted);
  EXPECT_EQ(members(*granted), (std::vector<std::string>{"data", "grant", "proof", "signature"}));
  EXPECT_EQ(check(*granted, "grant", 0, "grant"), "ok");
  // The grant signs the data and stays outside it, so the owner and the validator need not sign
  // again.
  EXPECT_EQ(*granted->find("proof"), *join->find("proof"));
  EXPECT_EQ(members(*join).size(), 3u) << "the action given is not changed";
}

TEST(SignedAction, TransferIsTheJsonTransferOfTheLedger) {
  // The recipient is passed on as a string_view, so this string has to outlive the call.
  const std::string recipient = hex_id('d');
  const Result<json::Value> transfer =
      signed_action(chain, key(1), 3, "transfer", nullptr, 25, std::optional<std::string_view>(recipient));
  ASSERT_TRUE(transfer.ok()) << outcome(transfer);
  EXPECT_TRUE(is_transfer(*transfer));
  State state;
  // The decoding state gets the chain that the transfer was signed for.
  state.chain = chain;
  const Result<Payment> payment = state.decode_transfer(*transfer);
  ASSERT_TRUE(payment.ok()) << outcome(payment);
  EXPECT_EQ(*payment,
            (Payment{.chain = chain, .owner = key_text(1), .recipient = recipient, .amount = 25, .nonce = 3}));
}

TEST(SignedAction, RefusalsBeforeAnythingIsSigned) {
  std::string uppercase = chain;
  // The same hex value in another spelling: identifiers have to be lowercase, so that one chain
  // has one text.
  uppercase[5] = 'C';
  EXPECT_EQ(outcome(signed_action(uppercase, key(1), 1, "exit", nullptr, std::nullopt, std::nullopt)), "identifier");

  // The signatures in these cases are dummy texts. The expected errors concern the set of members
  // and the kind, so the bind with the right three members is refused by its kind alone.
  const json::Value join_data = json::Object{{"kind", "join"}};
  struct Case {
    const char* name;
    json::Value action;
    const char* expected;
  };
  const Case cases[] = {
      {"not an object", json::Array{}, "object"},
      {"already granted", json::Object{{"data", join_data}, {"signature", "s"}, {"proof", "p"}, {"grant", "g"}},
       "fields"},
      {"an exit", json::Object{{"data", json::Object{{"kind", "exit"}}}, {"signature", "s"}}, "fields"},
      {"join-shaped bind", json::Object{{"data", json::Object{{"kind", "bind"}}}, {"signature", "s"}, {"proof", "p"}},
       "not a join"},
      {"data without kind", json::Object{{"data", json::Object{}}, {"signature", "s"}, {"proof", "p"}}, "not a join"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(authorize_grant(c.action, key(0))), c.expected) << c.name;
}

}  // namespace
}  // namespace veloran::protocol::payments
