// What committed blocks add to the history, the payment index and the change list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/address.h"
#include "crypto/base64.h"
#include "lib/clock.h"
#include "lib/hash.h"
#include "lib/hex.h"
#include "light/light.h"
#include "light/states.h"
#include "protocol/payments/transfer.h"
#include "support/json_print.h"
#include "support/outcome.h"

namespace veloran::light {
namespace {

using json::Array;
using json::Object;
using json::Value;
using testing::address;
using testing::head_state;
using veloran::testing::hex_id;
using veloran::testing::key_text;
using veloran::testing::outcome;
using veloran::testing::test_key;

using History = std::map<std::string, std::vector<std::uint64_t>, std::less<>>;

// A binary payment's bytes laid out as the ledger reads them: only the offsets matter
// here (tracking follows accepted blocks and checks no signature).
std::string payment_bytes(std::size_t sender, const std::string& recipient) {
  std::string bytes(protocol::payments::payment_size, '\0');
  // The decoded recipient must be exactly 64 bytes, as replace would otherwise change the length
  // and shift the key that follows. The bytes left untouched stay zero.
  bytes.replace(64, 64, *from_hex(recipient));
  bytes.replace(144, crypto::public_key_size, test_key(sender)->public_key());
  return bytes;
}

Value binary_transfer(std::size_t sender, const std::string& recipient) {
  // Holds the encoded bytes and nothing beside them; a "reward" field next to the payment is what
  // makes the element a claim.
  return Object{{"payment", crypto::b64(payment_bytes(sender, recipient))}};
}

Value json_transfer(std::size_t owner, const std::string& recipient) {
  return Object{{"data", Object{{"kind", "transfer"}, {"owner", key_text(owner)}, {"recipient", recipient}}},
                {"signature", "not checked"}};
}

Value account_action(const std::string& kind, std::size_t owner) {
  return Object{{"data", Object{{"kind", kind}, {"owner", key_text(owner)}}}, {"signature", "not checked"}};
}

protocol::State at_height(std::uint64_t height, protocol::Generation generation = protocol::Generation::v10) {
  protocol::State state = head_state(generation, {});
  // Replaces the height 3 of head_state, because track records blocks under the state's own
  // height.
  state.height = height;
  return state;
}

TEST(Track, PaymentsAndTransfersRecordTheirBlockAndBothAccounts) {
  Light light(Clock::system());
  const Value binary = binary_transfer(2, address(3));
  const Value claim =
      Object{{"payment", crypto::b64(test_key(4)->public_key() + std::string(100, 'x'))}, {"reward", "not checked"}};
  const Value redeem = account_action("redeem", 5);
  const Value transfer = json_transfer(6, address(7));
  // Both elements of the batch belong to block 1, so they share a height in the history and in the
  // payment index.
  ASSERT_EQ(outcome(light.track(at_height(1), Object{{"batch", Array{binary, claim}}})), "ok");
  ASSERT_EQ(outcome(light.track(at_height(2), redeem)), "ok");
  ASSERT_EQ(outcome(light.track(at_height(3), transfer)), "ok");

  const std::string faucet = address(0);
  // The faucet is the other party of both the claim and the redemption, which gives it heights 1
  // and 2. Each remaining account took part in a single block.
  EXPECT_EQ(light.history, (History{{address(2), {1}},
                                    {address(3), {1}},
                                    {faucet, {1, 2}},
                                    {address(4), {1}},
                                    {address(5), {2}},
                                    {address(6), {3}},
                                    {address(7), {3}}}));
  // The index key depends on the kind: a binary payment goes by the hash of its raw bytes, a claim
  // by payment_id, and a JSON action by its digest under "action".
  EXPECT_EQ(light.receipt(sha3_512_hex(payment_bytes(2, address(3)))), 1u);
  EXPECT_EQ(light.receipt(*crypto::payment_id(claim)), 1u);
  EXPECT_EQ(light.receipt(digest("action", redeem)), 2u);
  EXPECT_EQ(light.receipt(digest("action", transfer)), 3u);
  EXPECT_EQ(light.receipt(hex_id('e')), std::nullopt);
  EXPECT_EQ(light.changes, std::vector<std::uint64_t>{2});  // the redemption

  // A later block with the same payment moves its entry; a payment to oneself counts once.
  ASSERT_TRUE(light.track(at_height(4), binary).ok());
  ASSERT_TRUE(light.track(at_height(5), json_transfer(6, address(6))).ok());
  EXPECT_EQ(light.receipt(sha3_512_hex(payment_bytes(2, address(3)))), 4u);
  // Height 5 appears once although the account is both owner and recipient; 3 is left from the
  // earlier transfer.
  EXPECT_EQ(light.history.at(address(6)), (std::vector<std::uint64_t>{3, 5}));
}

TEST(Footprint, APaymentDecodedOnArrivalIsTakenFromThePaymentCache) {
  const protocol::State state = at_height(1);
  std::string bytes = payment_bytes(2, address(3));
  // Unlike in the tracking tests, this payment has to pass the ledger's own decoding, so it needs
  // the state's chain, a nonzero amount and nonce, and a real signature.
  bytes.replace(0, 64, *from_hex(state.chain));
  bytes[135] = 1;  // amount
  bytes[143] = 1;  // nonce
  // Taken only after the chain, amount and nonce are in place, since the signature covers them. A
  // zero byte separates the tag from the payment.
  const std::string signed_part =
      std::string(protocol::payments::payment_tag) + '\0' + bytes.substr(0, protocol::payments::payment_signed_size);
  bytes.replace(protocol::payments::payment_signed_size, crypto::signature_size, *test_key(2)->sign(signed_part));
  const Value signed_payment = Object{{"payment", crypto::b64(bytes)}};
  // Only the first element is decoded beforehand. The second is unsigned and absent from the
  // cache, so the footprint has to handle both sorts in one batch.
  const Value action = Object{{"batch", Array{signed_payment, binary_transfer(4, address(5))}}};
  ASSERT_EQ(outcome(state.decode_transfer(signed_payment)), "ok");
  // Without this check the comparison below could pass with both footprints worked out from the
  // bytes.
  ASSERT_TRUE(state.payment_cache->identified(*signed_payment.find("payment")->as_string())->has_value());

  // Given the state, footprint can reach the payment cache; given only the faucet key, it has to
  // read the bytes. Both ways must name the same payment and accounts.
  const Footprint known = footprint(state, action);
  const Footprint fresh = footprint(state.faucet, action);
  ASSERT_EQ(outcome(known.error), "ok");
  ASSERT_EQ(known.elements.size(), 2u);
  ASSERT_EQ(fresh.elements.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(known.elements[i].payment, fresh.elements[i].payment) << i;
    EXPECT_EQ(known.elements[i].first, fresh.elements[i].first) << i;
    EXPECT_EQ(known.elements[i].second, fresh.elements[i].second) << i;
  }
  // Expected values computed apart from footprint, so that two equal but mistaken results would
  // not pass.
  EXPECT_EQ(known.elements[0].payment, sha3_512_hex(bytes));
  EXPECT_EQ(known.elements[0].first, address(2));
  EXPECT_EQ(known.elements[0].second, address(3));
}

TEST(Track, SetChangingKindsAreListed) {
  struct Row {
    std::string name;
    Value action;
    protocol::Generation generation;
    bool listed;
  };
  // Some changes are recognised by a field of the block, such as "upgrade" or "leak", others by
  // the kind of an account action. For "withdraw" the generation decides: it is listed on v10 and
  // not on v9. An empty object and a null action are accepted and list nothing.
  const std::vector<Row> rows = {
      {"upgrade", Object{{"upgrade", "ZT-mesh-v8"}}, protocol::Generation::v7, true},
      {"registry", Object{{"registry", 3}, {"ready", Object{}}, {"support", Object{}}}, protocol::Generation::v7, true},
      {"challenge", Object{{"challenge", 3}}, protocol::Generation::v7, true},
      {"leak", Object{{"leak", Object{}}, {"leakRound", 1000000}}, protocol::Generation::v7, true},
      {"inactive", Object{{"inactive", hex_id('5')}}, protocol::Generation::v7, true},
      {"join", account_action("join", 1), protocol::Generation::v7, true},
      {"exit", account_action("exit", 1), protocol::Generation::v7, true},
      {"bind", account_action("bind", 1), protocol::Generation::v10, true},
      {"withdraw on v10", account_action("withdraw", 1), protocol::Generation::v10, true},
      {"withdraw on v9", account_action("withdraw", 1), protocol::Generation::v9, false},
      {"transfer", json_transfer(1, address(2)), protocol::Generation::v10, false},
      {"empty block", Object{}, protocol::Generation::v10, false},
      {"no action", Value(), protocol::Generation::v10, false},
  };
  for (const Row& row : rows) {
    Light light(Clock::system());
    ASSERT_EQ(outcome(light.track(at_height(8, row.generation), row.action)), "ok") << row.name;
    // The entry is the block's height, 8 here, and not the kind of change.
    EXPECT_EQ(light.changes, row.listed ? std::vector<std::uint64_t>{8} : std::vector<std::uint64_t>{}) << row.name;
  }
}

TEST(Track, AnEmptyBatchRecordsOnlyTheChange) {
  Light light(Clock::system());
  // The change comes from "registry" beside the batch, so it is recorded even though there are no
  // elements to go through.
  ASSERT_TRUE(light.track(at_height(6), Object{{"batch", Array{}}, {"registry", 2}}).ok());
  EXPECT_EQ(light.changes, std::vector<std::uint64_t>{6});
  EXPECT_TRUE(light.history.empty());
  EXPECT_TRUE(light.payments.empty());
}

TEST(Track, EveryBlockClearsTheHeadData) {
  Light light(Clock::system());
  // Every field gets a value first, since a field that was already empty would prove nothing.
  light.tree = Tree{};
  light.next_publish = Instant{};
  light.asked = {hex_id('1')};
  light.requests[hex_id('1')] = {hex_id('2')};
  light.votes[hex_id('2')] = "vote";
  // A null action is enough: the clearing depends on a new block arriving, not on what the block
  // contains. A tree or vote kept past this point would belong to the previous head.
  ASSERT_TRUE(light.track(at_height(1), Value()).ok());
  EXPECT_FALSE(light.tree.has_value());
  EXPECT_FALSE(light.next_publish.has_value());
  EXPECT_TRUE(light.asked.empty() && light.requests.empty() && light.votes.empty());
}

TEST(Track, MalformedElementsFailAndKeepWhatCameBefore) {
  // Short payments are read within their bounds, never past their end.
  const Value short_payment = Object{{"payment", crypto::b64(std::string(2839, 'x'))}};
  // One byte short of a full key, the nearest length that has to be refused.
  const Value short_claim =
      Object{{"payment", crypto::b64(std::string(crypto::public_key_size - 1, 'x'))}, {"reward", "r"}};
  // Only the faucet key differs, so the failure in its row comes from the other party of the claim
  // and not from the claimant's own key, which is valid.
  protocol::State keyless = at_height(1);
  keyless.faucet = "not a key";
  struct Row {
    std::string name;
    protocol::State state;
    Value element;
    std::string expected;
  };
  // The reason shows how far the reading got. 3000 bytes of filler are long enough to reach the
  // sender key and fail there with "SPKI", while the short payments stop earlier with "encoding".
  const std::vector<Row> rows = {
      {"payment shorter than its signed part", at_height(1), short_payment, "encoding"},
      {"claim shorter than a key", at_height(1), short_claim, "encoding"},
      {"payment not canonical base64", at_height(1), Object{{"payment", "abc"}}, "invalid base64 length"},
      {"sender key malformed", at_height(1), Object{{"payment", crypto::b64(std::string(3000, 'x'))}}, "SPKI"},
      {"faucet key unreadable", keyless, Object{{"payment", crypto::b64(test_key(1)->public_key())}, {"reward", "r"}},
       "encoding"},
      {"owner not a text", at_height(1),
       Object{{"data", Object{{"kind", "transfer"}, {"owner", 5}}}, {"signature", "s"}}, "encoding"},
      {"redeemer not a key", at_height(1), Object{{"data", Object{{"kind", "redeem"}, {"owner", "AAAA"}}}}, "encoding"},
  };
  const Value good = json_transfer(1, address(2));
  const Value after = json_transfer(3, address(4));  // never recorded
  for (const Row& row : rows) {
    // The malformed element sits between two sound ones, to show where recording stops. The
    // "upgrade" field puts a set change into the same block.
    const Value action = Object{{"batch", Array{good, row.element, after}}, {"upgrade", "x"}};
    Light light(Clock::system());
    EXPECT_EQ(outcome(light.track(row.state, action)), row.expected) << row.name;
    // The change is listed even though the batch fails.
    EXPECT_EQ(light.changes, std::vector<std::uint64_t>{1}) << row.name;
    // Two accounts and one payment come from the first transfer. Had the batch gone on past the
    // failure, the last transfer would have made them four and two.
    EXPECT_EQ(light.history.size(), 2u) << row.name;
    EXPECT_EQ(light.payments.size(), 1u) << row.name;
    // Worked out ahead, the footprint carries the same failure and what came before it.
    Light ahead(Clock::system());
    // Passing a footprint must not alter the outcome: the error is reported only after the
    // elements before it are recorded, which leaves the same partial history, payments and changes
    // as reading the action directly.
    EXPECT_EQ(outcome(ahead.track(row.state, action, footprint(row.state.faucet, action))), row.expected) << row.name;
    EXPECT_EQ(ahead.history, light.history) << row.name;
    EXPECT_EQ(ahead.payments, light.payments) << row.name;
    EXPECT_EQ(ahead.changes, light.changes) << row.name;
  }
}

}  // namespace
}  // namespace veloran::light
