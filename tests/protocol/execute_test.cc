/*
 * Runs single operations against ledgers of chosen generations and compares the one-word outcome,
 * and where it matters the resulting state. A test usually builds a base state with ledger, signs
 * or fakes an operation, runs it once for success, then hands check_all a table of rows holding a
 * name, a state, an operation and the expected reason. Many rows carry a later fault as well, so
 * the reason also pins which check comes first. Signatures and chain identifiers are tied to
 * state.chain, so variants of a state are made by copying it and changing one field.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "ledger_fixture.h"
#include "lib/json/value.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using namespace ledger_fixture;
using veloran::testing::hex_id;
using veloran::testing::outcome;

// Indices of test keys, not addresses: address(owner) and key_text(8) turn such an index into the
// form an operation needs. Keys 0, 8 and 9 also appear as bare numbers, so a new index must not
// collide with them.
constexpr std::size_t owner = 7;
constexpr std::size_t claimant = 9;
// Exact amounts by which the reserve falls and the account rises: 10^11 for a redeemed voucher and
// 10^8 for a pilot claim. The low reserve cases use one unit less than these, so both must match
// the ledger to the unit.
constexpr std::uint64_t voucher = 100000000000;
constexpr std::uint64_t claim = 100000000;

// Has the member that marks a transfer but a payment that cannot be decoded. It passes the shape
// check of a batch and then fails with "size", which shows that decoding was reached.
const json::Value dummy_transfer = json::Object{{"payment", "x"}};

// Repeats one element n times. Copies are enough for the size tests, because the count is judged
// before any element is decoded or paid.
json::Value batch_of(std::size_t n, const json::Value& element = dummy_transfer) {
  return json::Object{{"batch", json::Array(n, element)}};
}

TEST(Execute, EmptyOperationChangesNothingAndOthersMustBeObjects) {
  const State state = ledger(Generation::v9);
  State after;
  ASSERT_EQ(run(state, json::Object{}, &after), "ok");
  EXPECT_EQ(fingerprint(after), fingerprint(state));
  check_all(
      {{"array", state, json::Array{}, "object"}, {"text", state, "x", "object"}, {"null", state, nullptr, "object"}});
}

// The reason tells how far a batch got: "batch" means its shape or count was refused, "size" means
// the count was accepted and the dummy elements then failed to decode. So 32 elements in v8 give
// "size" and 33 give "batch", and v9 moves that edge to 128 and 129. A batch of one is refused
// too, so the smallest accepted count is two.
TEST(Execute, BatchShapeAndSizeByGeneration) {
  const State v7 = ledger(Generation::v7);
  const State v8 = ledger(Generation::v8);
  const State v9 = ledger(Generation::v9);
  check_all({
      {"one element", v9, batch_of(1), "batch"},
      {"another member", v9, with(batch_of(2), "x", 0), "fields"},
      {"not an array", v9, json::Object{{"batch", "x"}}, "batch"},
      {"a non-transfer element", v9,
       json::Object{{"batch", json::Array{dummy_transfer, json::Object{{"upgrade", "ZT-mesh-v10"}}}}}, "batch"},
      {"no batches in v7", v7, batch_of(2), "batch"},
      // Within the limit the elements are decoded, and these fail to.
      {"32 in v8", v8, batch_of(32), "size"},
      {"33 in v8", v8, batch_of(33), "batch"},
      {"128 in v9", v9, batch_of(128), "size"},
      {"129 in v9", v9, batch_of(129), "batch"},
  });
}

// The owner starts with 100. t[0] pays 40 with nonce 1 and t[1] pays 40 with nonce 2, leaving 20
// and nonce 2, while address 8 holds 80. t[2] also has nonce 2 but pays 200, so after t[0] only 60
// is left and it is refused as "insufficient".
TEST(Execute, BatchPaysInOrderAndReportsOneOfItsFailedDecodings) {
  State state = ledger(Generation::v9);
  fund(state, owner, 100);
  const std::vector<json::Value> t = build_all(3, [&](std::size_t i) {
    return binary_transfer(state.chain, owner, address(8), i == 2 ? 200 : 40, i == 0 ? 1 : 2);
  });
  State after;
  ASSERT_EQ(run(state, json::Object{{"batch", json::Array{t[0], t[1]}}}, &after), "ok");
  EXPECT_EQ(after.accounts.find(address(owner))->balance, 20u);
  EXPECT_EQ(after.accounts.find(address(owner))->nonce, 2u);
  EXPECT_EQ(after.accounts.find(address(8))->balance, 80u);
  // The first row holds the same two payments that just succeeded, only swapped: t[1] carries
  // nonce 2 while the account still expects 1. A batch is therefore applied strictly in the order
  // given and is not sorted by nonce.
  check_all({
      {"later nonce first", state, json::Object{{"batch", json::Array{t[1], t[0]}}}, "nonce"},
      {"second payment unpayable", state, json::Object{{"batch", json::Array{t[0], t[2]}}}, "insufficient"},
  });
  // Elements decode in parallel: either failure may be the one reported.
  const json::Value two_bad =
      json::Object{{"batch", json::Array{t[0], json::Object{{"payment", 5}}, t[1], dummy_transfer}}};
  // The payment 5 yields "text" and the dummy yields "size". Pinning just one of them would make
  // the test depend on thread timing.
  EXPECT_THAT(run(state, two_bad), ::testing::AnyOf("text", "size"));
}

// An upgrade must name exactly the following generation. Skipping one, repeating the current one,
// changing letter case or going past v10 all give "upgrade".
TEST(Execute, UpgradeLeadsOnlyToTheNextGeneration) {
  // A v6 state with one candidate still waiting, which blocks the step into v7. The row that names
  // v8 from this same state expects "upgrade", so the name is judged before the candidates are
  // looked at.
  State waiting = ledger(Generation::v6);
  waiting.candidates.insert(hex_id('b'), admission::Candidate{.key = "k", .owner = hex_id('2'), .stake = 0});
  struct Row {
    const char* name;
    State state;
    json::Value name_value;
    std::string expected;
    // Compared only when the expected outcome is "ok"; refused rows fill it with unknown.
    Generation after;
  };
  const Row rows[] = {
      {"v2 to v3", ledger(Generation::v2), "ZT-mesh-v3", "ok", Generation::v3},
      {"v9 to v10", ledger(Generation::v9), "ZT-mesh-v10", "ok", Generation::v10},
      {"v6 to v7", ledger(Generation::v6), "ZT-mesh-v7", "ok", Generation::v7},
      {"v2 to v4", ledger(Generation::v2), "ZT-mesh-v4", "upgrade", Generation::unknown},
      {"v3 to v3", ledger(Generation::v3), "ZT-mesh-v3", "upgrade", Generation::unknown},
      {"from v10", ledger(Generation::v10), "ZT-mesh-v11", "upgrade", Generation::unknown},
      {"lower case", ledger(Generation::v2), "zt-mesh-v3", "upgrade", Generation::unknown},
      {"not text", ledger(Generation::v2), 3, "upgrade", Generation::unknown},
      {"into v7 with a candidate", waiting, "ZT-mesh-v7", "unprocessed deposits", Generation::unknown},
      {"wrong name with a candidate", waiting, "ZT-mesh-v8", "upgrade", Generation::unknown},
  };
  for (const Row& row : rows) {
    State after;
    EXPECT_EQ(run(row.state, json::Object{{"upgrade", row.name_value}}, &after), row.expected) << row.name;
    if (row.expected == "ok") {
      EXPECT_EQ(after.protocol, row.after) << row.name;
    }
  }
  EXPECT_EQ(run(ledger(Generation::v2), json::Object{{"upgrade", "ZT-mesh-v3"}, {"x", 1}}), "fields");
}

// A successful claim moves 10^8 from the reserve to the claimant, leaves the nonce at 0 and sets
// granted. That flag is what the next claim with the same key runs into, as does a claim by a
// founder, whose account is granted from genesis.
TEST(Execute, PilotClaimGrantsTestCoinsOnce) {
  const State v10 = ledger(Generation::v10);
  const State mainnet_v9 = ledger(Generation::v9, false);
  const json::Value claim_op = pilot_claim(v10.chain, claimant);
  State after;
  ASSERT_EQ(run(v10, claim_op, &after), "ok");
  EXPECT_EQ(*after.accounts.find(address(claimant)), (Account{.balance = claim, .nonce = 0, .granted = true}));
  EXPECT_EQ(after.reserve, v10.reserve - claim);
  EXPECT_EQ(run(after, claim_op), "claimed") << "a second claim with the same key";
  EXPECT_EQ(run(mainnet_v9, pilot_claim(mainnet_v9.chain, claimant)), "ok") << "any chain before v10";

  // Records whose signature is never reached can carry zeros in its place.
  auto unsigned_claim = [](std::size_t key) {
    // The payment is the base64 of the public key followed directly by the signature. The size
    // stays right with zeros, so the record decodes and the checks that come before the signature
    // can be reached.
    return json::Value(json::Object{{"payment", crypto::b64(veloran::testing::test_key(key)->public_key() +
                                                            std::string(crypto::signature_size, '\0'))},
                                    {"reward", "r"}});
  };
  // One unit below a claim, 99999999, is already "exhausted". The claim in that row is unsigned,
  // which shows that the reserve is checked before the signature.
  State low_reserve = v10;
  low_reserve.reserve = claim - 1;
  // The expected reason is taken from the crypto library instead of being spelled out, so the row
  // below demands that the ledger passes that reason on unchanged. The assertion that it is not
  // "ok" keeps the row from expecting success.
  const std::string zero_signature = outcome(crypto::verify(veloran::testing::test_key(claimant)->public_key(),
                                                            "anything", std::string(crypto::signature_size, '\0')));
  ASSERT_NE(zero_signature, "ok");
  // Built in the same way for a reward signed by the claimant: it is checked against key 0 over
  // the payment text under the "reward" tag, as the ledger is expected to do.
  const std::string wrong_reward = outcome(
      crypto::check_signature(key_text(0), *pilot_claim(v10.chain, claimant, claimant).find("reward")->as_string(),
                              message("reward", *claim_op.find("payment"))));
  ASSERT_NE(wrong_reward, "ok");
  // The first two rows show that the network is judged before the members are counted. Without a
  // reward the object is no longer a claim but a transfer, whose payment then has the wrong size.
  check_all({
      {"off a test network in v10", ledger(Generation::v10, false), claim_op, "test network only"},
      {"off a test network and malformed", ledger(Generation::v10, false), with(claim_op, "x", 1), "test network only"},
      {"a third member", v10, with(claim_op, "x", 1), "fields"},
      {"no reward is a transfer", v10, without(claim_op, "reward"), "size"},
      {"payment not text", v10, with(claim_op, "payment", 5), "text"},
      {"payment of the wrong length", v10, with(claim_op, "payment", "AAAA"), "encoding"},
      {"a founder had its grant", v10, unsigned_claim(founder_owner(0)), "claimed"},
      {"reserve 99999999", low_reserve, unsigned_claim(claimant), "exhausted"},
      {"claim not signed", v10, unsigned_claim(claimant), zero_signature},
      {"reward not text", v10, with(claim_op, "reward", 5), "text"},
      {"reward by another key", v10, pilot_claim(v10.chain, claimant, claimant), wrong_reward},
  });
}

// The serial is a JSON value and not a string, so that a row can put a number in its place and
// still get properly signed data.
json::Object redeem_data(const State& state, std::uint64_t nonce, json::Value serial) {
  json::Object data = action_data(state.chain, "redeem", owner, nonce);
  data.set("serial", std::move(serial));
  return data;
}

// The owner signs the data and key 0 signs the grant, each under its own domain. Changing
// grant_domain gives a genuine signature by the right key that must still fail, since it was made
// for another purpose.
json::Value redeem(const json::Object& data, const char* grant_domain = "voucher") {
  return sealed(data, {{"signature", owner, "owner"}, {"grant", 0, grant_domain}});
}

// Redeeming uses up nonce 1 and records the serial, but leaves granted false, so it does not count
// as the pilot grant.
TEST(Execute, RedeemPaysAVoucherOnce) {
  const State state = ledger(Generation::v10);
  const json::Value voucher_op = redeem(redeem_data(state, 1, hex_id('5')));
  State after;
  ASSERT_EQ(run(state, voucher_op, &after), "ok");
  EXPECT_EQ(*after.accounts.find(address(owner)), (Account{.balance = voucher, .nonce = 1, .granted = false}));
  EXPECT_EQ(after.reserve, state.reserve - voucher);
  EXPECT_TRUE(after.redeemed.contains(hex_id('5')));

  // Only the serial is added here; the account nonce is untouched. The refusal therefore comes
  // from the set of redeemed serials and not from a used nonce.
  State spent = state;
  spent.redeemed.insert(hex_id('5'));
  State low_reserve = state;
  low_reserve.reserve = voucher - 1;
  // Before v10 or off a test network the action does not exist, so the reason is "kind" and not
  // one about the voucher. The last row cuts one digit from a serial of 128.
  check_all({
      {"serial redeemed before", spent, voucher_op, "spent"},
      {"reserve below a voucher", low_reserve, voucher_op, "exhausted"},
      {"in v9", ledger(Generation::v9), voucher_op, "kind"},
      {"off a test network", ledger(Generation::v10, false), voucher_op, "kind"},
      {"without the voucher", state, without(voucher_op, "grant"), "fields"},
      {"voucher not text", state, with(voucher_op, "grant", 5), "text"},
      {"voucher under another domain", state, redeem(redeem_data(state, 1, hex_id('5')), "grant"), "signature"},
      {"serial not text", state, redeem(redeem_data(state, 1, 5)), "text"},
      {"serial of 127 digits", state, redeem(redeem_data(state, 1, hex_id('5').substr(1))), "identifier"},
  });
}

// Each row breaks one thing or two at once, and the expected reason names the check that comes
// first: members and kind, then chain, owner, nonce and finally signature.
TEST(Execute, AccountActionsCheckShapeThenChainOwnerNonceAndSignature) {
  const State v9 = ledger(Generation::v9);
  const State v10 = ledger(Generation::v10);
  const json::Object exit_data = action_data(v10.chain, "exit", owner, 1);
  // "AAAA" is text but no signature, so this operation passes every other check and stops with
  // "encoding". Rows derived from it that expect another reason prove that their check runs
  // earlier.
  const json::Value exit_op = json::Object{{"data", exit_data}, {"signature", "AAAA"}};
  // Replaces or adds members of the exit data without signing again. That is enough because these
  // rows must be refused before the signature is read.
  auto exit_with = [&](std::initializer_list<json::Object::Member> changes) {
    json::Object data = exit_data;
    for (const auto& [member, value] : changes) data.set(member, value);
    return json::Value(json::Object{{"data", data}, {"signature", "AAAA"}});
  };
  json::Object join_data = action_data(v10.chain, "join", owner, 1);
  join_data.set("validator", key_text(8));
  join_data.set("amount", min_stake);
  const json::Value join_op = json::Object{{"data", join_data}, {"signature", "s"}, {"proof", "p"}};
  json::Object bind_data = action_data(v10.chain, "bind", owner, 1);
  bind_data.set("validator", key_text(8));
  bind_data.set("previous", key_text(9));
  const json::Value bind_op = json::Object{{"data", bind_data}, {"signature", "s"}, {"proof", "p"}, {"handover", "h"}};
  // Has until without amount. Bind takes neither here, as in bind_data, but one without the other
  // is refused as "fields".
  json::Object bind_until = bind_data;
  bind_until.set("until", 5);
  json::Object join_short = join_data;
  join_short.erase("amount");
  // Funding with 0 creates the account so that modify has something to change. With nonce 1
  // already used, the exit operation, which also carries nonce 1, comes too late.
  State nonce_used = v10;
  fund(nonce_used, owner, 0);
  nonce_used.accounts.modify(address(owner))->nonce = 1;
  // Differs from the exit data only in its owner, key 8, which signs it. The last row attaches
  // that signature to the original data: it decodes well but does not verify for the real owner.
  json::Object signed_by_other = exit_data;
  signed_by_other.set("owner", key_text(8));

  check_all({
      {"no data", v10, json::Object{{"signature", "s"}}, "text"},
      {"data not an object", v10, json::Object{{"data", "x"}, {"signature", "s"}}, "text"},
      {"kind not text", v10, exit_with({{"kind", 5}}), "text"},
      {"unknown kind", v10, exit_with({{"kind", "stake"}}), "kind"},
      {"transfer with a third member", v10, with(exit_with({{"kind", "transfer"}}), "x", 1), "kind"},
      {"bind in v9", v9, bind_op, "kind"},
      {"bind with until but no amount", v10, with(bind_op, "data", bind_until), "fields"},
      {"bind without handover", v10, without(bind_op, "handover"), "fields"},
      {"exit with an amount", v10, exit_with({{"amount", 1}}), "fields"},
      {"exit with a proof", v10, with(exit_op, "proof", "p"), "fields"},
      {"join without amount", v10, with(join_op, "data", join_short), "fields"},
      {"join without proof", v10, without(join_op, "proof"), "fields"},
      {"join with an extra member", v10, with(join_op, "x", 1), "fields"},
      {"granted join in v10", v10, with(join_op, "grant", "g"), "funded join disabled"},
      {"data before operation", v10, with(with(join_op, "grant", "g"), "data", join_short), "fields"},
      {"another chain", v10, exit_with({{"chain", hex_id('e')}}), "network"},
      {"chain not text", v10, exit_with({{"chain", 5}}), "network"},
      {"chain before owner", v10, exit_with({{"chain", 5}, {"owner", 5}}), "network"},
      {"owner not text", v10, exit_with({{"owner", 5}}), "text"},
      {"owner not a key", v10, exit_with({{"owner", "AAAA"}}), "encoding"},
      {"owner is a validator key", v10, exit_with({{"owner", key_text(founder_validator(0))}}), "reused key component"},
      {"nonce 0", v10, exit_with({{"nonce", 0}}), "integer"},
      {"nonce above 10^15", v10, exit_with({{"nonce", max_number + 1}}), "integer"},
      {"nonce as text", v10, exit_with({{"nonce", "1"}}), "integer"},
      {"nonce skipped", v10, exit_with({{"nonce", 2}}), "nonce"},
      {"nonce before signature", v10, with(exit_with({{"nonce", 2}}), "signature", 5), "nonce"},
      {"nonce already used", nonce_used, exit_op, "nonce"},
      {"signature not text", v10, with(exit_op, "signature", 5), "text"},
      {"signature not a signature", v10, exit_op, "encoding"},
      {"signed by another key", v10,
       json::Object{{"data", exit_data}, {"signature", *owner_signed(signed_by_other, 8).find("signature")}},
       "signature"},
  });
}

}  // namespace
}  // namespace veloran::protocol
