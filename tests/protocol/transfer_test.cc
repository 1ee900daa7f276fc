/*
 * Follows a coin transfer from its encoded form to its effect on balances. decode_transfer turns a
 * binary or JSON operation into a Payment, pay applies one to a state, and select_transfers picks
 * from a pool those that can be paid one after another. The refusal tables damage a good transfer,
 * and their expected words also fix the order in which checks run. The protocol generation set on
 * a state decides whether binary decoding uses the payment cache and how many transfers a
 * selection takes. Copied states share that cache, so a decode through one shows up in the other.
 */
#include "protocol/payments/transfer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "crypto/address.h"
#include "crypto/base64.h"
#include "crypto/key.h"
#include "ledger_fixture.h"
#include "lib/hash.h"
#include "lib/json/value.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using namespace ledger_fixture;
using payments::Payment;
using veloran::testing::hex_id;
using veloran::testing::outcome;

// Both are key numbers for the ledger fixture, where 0 is the faucet. They are neighbours, so a
// test that counts up from sender reaches recipient at sender + 1.
constexpr std::size_t sender = 7;
constexpr std::size_t recipient = 8;

// Returns a reference into the transfer, which must outlive it; a caller passing a temporary has
// to copy the string in the same statement. The member must exist and be text, as neither is
// checked.
const std::string& payment_text(const json::Value& transfer) { return *transfer.find("payment")->as_string(); }

json::Value with_payment(std::string text) { return json::Object{{"payment", std::move(text)}}; }

// A JSON transfer by `owner`, signed over its data as given.
json::Object transfer_data(const State& state, std::size_t owner, std::uint64_t nonce, std::uint64_t amount) {
  // What is built here is the data object alone. owner_signed adds the signature, which lets the
  // refusal tests alter a member either before signing or after it.
  json::Object data = action_data(state.chain, "transfer", owner, nonce);
  data.set("recipient", address(recipient));
  data.set("amount", amount);
  return data;
}

// The map keeps insertion order, and selection walks it in that order, so the order of the vector
// decides which transfers are tried first.
OrderedMap<std::string, json::Value> pool_of(const std::vector<json::Value>& operations) {
  OrderedMap<std::string, json::Value> pool;
  for (const json::Value& operation : operations) pool.insert(digest("tx", operation), operation);
  return pool;
}

TEST(DecodeTransfer, BinaryPaymentReadsItsRecordWithUnboundedNumbers) {
  const State state = ledger(Generation::v7);
  // The largest amount and a nonce of 0 both decode, because the binary path only reads the
  // record. The limits on amount and nonce for this form are applied later, by pay.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const Result<Payment> payment =
      state.decode_transfer(binary_transfer(state.chain, sender, address(recipient), huge, 0));
  ASSERT_TRUE(payment.ok()) << outcome(payment);
  EXPECT_EQ(*payment, (Payment{.chain = state.chain,
                               .owner = key_text(sender),
                               .recipient = address(recipient),
                               .amount = huge,
                               .nonce = 0}));
}

TEST(DecodeTransfer, BinaryPaymentRefusalsInOrder) {
  State state = ledger(Generation::v7);
  const std::string good = payment_text(binary_transfer(state.chain, sender, address(recipient), 25, 1));
  const std::string record = *crypto::un64(good, payments::payment_size);
  // Flipping the lowest bit is certain to change the byte while keeping the length. The altered
  // record therefore encodes to valid base64 of the right size and gets as far as the signature
  // check.
  auto altered_at = [&](std::size_t at) {
    std::string bytes = record;
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    return bytes;
  };
  // Asks the verifier directly for its error, so the table need not spell out the wording. The
  // signed message is the prefix, one zero byte and the first payment_signed_size bytes; the key
  // starts at byte 144 and the signature is the rest. The zero byte is added as a string of its
  // own because a literal converted to std::string would stop there.
  auto verify_error = [&](const std::string& bytes) {
    return outcome(crypto::verify(bytes.substr(144, crypto::public_key_size),
                                  "ZT/tx/v3" + std::string(1, '\0') + bytes.substr(0, payments::payment_signed_size),
                                  bytes.substr(payments::payment_signed_size)));
  };
  // The copy shares its payment cache with state. Under v7 the cache is not consulted, so the
  // "good" row decoded earlier cannot turn the "another chain" row into a hit.
  State other_chain = state;
  other_chain.chain = hex_id('e');

  struct Case {
    const char* name;
    const State& state;
    json::Value operation;
    std::string expected;
  };
  // Rows with two defects show which check wins: an extra member is reported before a payment that
  // is not text, and a wrong length before bad base64 symbols. Next come the chain and finally the
  // signature.
  const Case cases[] = {
      {"good", state, with_payment(good), "ok"},
      {"not text", state, json::Object{{"payment", 5}}, "text"},
      {"another member", state, json::Object{{"payment", good}, {"x", 1}}, "fields"},
      {"another member and not text", state, json::Object{{"payment", 5}, {"x", 1}}, "fields"},
      {"one character short", state, with_payment(good.substr(1)), "size"},
      {"short and not base64", state, with_payment(std::string(76431, '!')), "size"},
      {"one character long", state, with_payment(good + "A"), "size"},
      {"not base64", state, with_payment(std::string(payments::payment_text_size, '!')), "invalid base64 symbol"},
      {"another chain", other_chain, with_payment(good), "network"},
      {"changed amount", state, with_payment(crypto::b64(altered_at(130))), verify_error(altered_at(130))},
      {"changed signature", state, with_payment(crypto::b64(altered_at(30000))), verify_error(altered_at(30000))},
  };
  // The expected words for the altered records come from the verifier itself, so these lines make
  // sure it really refuses them. Without them, a verifier that accepted both would still match the
  // table.
  ASSERT_NE(verify_error(altered_at(130)), "ok");
  ASSERT_NE(verify_error(altered_at(30000)), "ok");
  for (const Case& c : cases) EXPECT_EQ(outcome(c.state.decode_transfer(c.operation)), c.expected) << c.name;
}

TEST(DecodeTransfer, JsonTransferRefusalsInOrder) {
  const State state = ledger(Generation::v9);
  auto signed_with = [&](json::Object data) { return owner_signed(data, sender); };
  auto changed = [&](const char* member, json::Value value) {
    json::Object data = transfer_data(state, sender, 1, 25);
    data.set(member, std::move(value));
    return data;
  };
  const json::Value good = signed_with(transfer_data(state, sender, 1, 25));
  auto with_signature = [&](json::Value signature) {
    json::Value operation = good;
    operation.as_object()->set("signature", std::move(signature));
    return operation;
  };
  // Swaps the data but keeps the signature made for the good transfer. A row using it must either
  // fail before the signature check or fail because of it.
  auto unsigned_data = [&](json::Value data) {
    json::Value operation = good;
    operation.as_object()->set("data", std::move(data));
    return operation;
  };
  json::Object no_amount = transfer_data(state, sender, 1, 25);
  no_amount.erase("amount");

  struct Case {
    const char* name;
    json::Value operation;
    const char* expected;
  };
  // The signature check divides the table. Structure, kind, chain and the texts of owner and
  // signature are judged first, so those rows get by with a stale signature. Recipient, amount and
  // nonce are judged afterwards, so their rows are signed again over the bad value; otherwise they
  // would end in "signature". Unlike the binary form, JSON has its limits enforced while decoding:
  // amount 0 and nonce 0 are already refused here.
  const Case cases[] = {
      {"good", good, "ok"},
      {"not an object", json::Array{}, "object"},
      {"a third member", json::Object{{"data", *good.find("data")}, {"signature", "s"}, {"x", 1}}, "fields"},
      {"data not an object", unsigned_data("x"), "object"},
      {"data without amount", unsigned_data(no_amount), "fields"},
      {"kind exit", unsigned_data(changed("kind", "exit")), "transfer"},
      {"another chain", unsigned_data(changed("chain", hex_id('e'))), "transfer"},
      {"owner not text", unsigned_data(changed("owner", 5)), "text"},
      {"signature not text", with_signature(5), "text"},
      {"signature too short", with_signature("AAAA"), "encoding"},
      {"data changed after signing", unsigned_data(changed("amount", 26)), "signature"},
      {"recipient not text", signed_with(changed("recipient", 5)), "text"},
      {"recipient of 127 digits", signed_with(changed("recipient", address(recipient).substr(1))), "identifier"},
      {"amount 0", signed_with(changed("amount", 0)), "integer"},
      {"amount above 10^15", signed_with(changed("amount", max_number + 1)), "integer"},
      {"nonce 0", signed_with(changed("nonce", 0)), "integer"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(state.decode_transfer(c.operation)), c.expected) << c.name;
  EXPECT_EQ(
      *state.decode_transfer(good),
      (Payment{
          .chain = state.chain, .owner = key_text(sender), .recipient = address(recipient), .amount = 25, .nonce = 1}));
}

TEST(Pay, MovesCoinsOnceAndRefusesWithoutChangingAnything) {
  State funded = ledger(Generation::v7);
  fund(funded, sender, 1000);
  // The validator key gets coins as well, so the last refusal row cannot be put down to an empty
  // balance.
  fund(funded, founder_validator(0), 1000);
  const Payment good{
      .chain = funded.chain, .owner = key_text(sender), .recipient = address(recipient), .amount = 1000, .nonce = 1};
  auto with = [&](auto change) {
    Payment payment = good;
    change(payment);
    return payment;
  };
  struct Case {
    const char* name;
    Payment payment;
    const char* expected;
  };
  // Each row changes one member of a payment that would succeed. The sender has not paid before,
  // so the expected nonce is 1, and both 0 and 2 are refused. Amount 0 shares the word
  // "insufficient" with 1001, one more than the balance of 1000.
  const Case cases[] = {
      {"another chain", with([](Payment& p) { p.chain = hex_id('e'); }), "network"},
      {"owner not a key", with([](Payment& p) { p.owner = "AAAA"; }), "encoding"},
      {"to oneself", with([](Payment& p) { p.recipient = address(sender); }), "reserved recipient"},
      {"to a validator", with([](Payment& p) { p.recipient = address(founder_validator(1)); }), "reserved recipient"},
      {"to the faucet", with([](Payment& p) { p.recipient = address(0); }), "reserved recipient"},
      {"nonce 0", with([](Payment& p) { p.nonce = 0; }), "nonce"},
      {"nonce skipped", with([](Payment& p) { p.nonce = 2; }), "nonce"},
      {"amount 0", with([](Payment& p) { p.amount = 0; }), "insufficient"},
      {"above the balance", with([](Payment& p) { p.amount = 1001; }), "insufficient"},
      {"from a validator key", with([](Payment& p) { p.owner = key_text(founder_validator(0)); }),
       "reused key component"},
  };
  for (const Case& c : cases) {
    State state = funded;
    EXPECT_EQ(outcome(state.pay(c.payment)), c.expected) << c.name;
    // Comparing the entire state catches a partial update, such as a debit made before a later
    // check refuses.
    EXPECT_TRUE(state == funded) << c.name << " changed the state";
  }

  State state = funded;
  ASSERT_EQ(outcome(state.pay(good)), "ok");
  // The emptied account stays in the ledger with nonce 1. That record is what blocks a replay, as
  // the payment after the top-up shows.
  EXPECT_EQ(*state.accounts.find(address(sender)), (Account{.balance = 0, .nonce = 1, .granted = false}));
  EXPECT_EQ(*state.accounts.find(address(recipient)), (Account{.balance = 1000, .nonce = 0, .granted = false}));
  EXPECT_EQ(coins(state), state.supply);
  // The top-up covers the second payment of 5, so the refusal can come only from nonce 1 having
  // been spent.
  fund(state, sender, 5);
  EXPECT_EQ(outcome(state.pay(with([](Payment& p) { p.amount = 5; }))), "nonce") << "a nonce is used once";
}

TEST(PaymentCache, NeitherReadNorWrittenBeforeV8) {
  const State state = ledger(Generation::v7);
  const json::Value transfer = binary_transfer(state.chain, sender, address(recipient), 25, 1);
  Payment planted = *state.decode_transfer(transfer);
  EXPECT_FALSE(state.payment_cache->find(payment_text(transfer))->has_value()) << "not written";
  // Planting a payment with a different nonce under the same text makes a cache read visible: 99
  // would mean the entry was used, 1 means the text was decoded again.
  planted.nonce = 99;
  ASSERT_TRUE(state.payment_cache->insert(payment_text(transfer), planted).ok());
  EXPECT_EQ(state.decode_transfer(transfer)->nonce, 1u) << "not read";
}

TEST(PaymentCache, DecodesFillItInOrderAndTheOldestLeavesFirst) {
  // The second transfer comes from key 8 and pays key 8's own address. Decoding accepts that,
  // since refusing a payment to oneself is the business of pay.
  const State state = ledger(Generation::v8);
  const std::vector<json::Value> transfers =
      build_all(2, [&](std::size_t i) { return binary_transfer(state.chain, sender + i, address(recipient), 25, 1); });
  const std::string& first = payment_text(transfers[0]);
  const std::string& last = payment_text(transfers[1]);
  // A cached text is taken as it is: against another chain it still decodes.
  State elsewhere = state;
  elsewhere.chain = hex_id('e');

  ASSERT_EQ(outcome(state.decode_transfer(transfers[0])), "ok");
  EXPECT_EQ(outcome(elsewhere.decode_transfer(transfers[0])), "ok") << "found in the cache";
  EXPECT_EQ(outcome(elsewhere.decode_transfer(transfers[1])), "network") << "not yet cached";
  // Starting at 1 adds 255 fillers to the one payment already cached, which fills the 256 places
  // exactly without evicting anything.
  for (std::size_t i = 1; i < payments::PaymentCache::capacity; ++i) {
    ASSERT_TRUE(state.payment_cache->insert("filler " + std::to_string(i), Payment{}).ok());
  }
  ASSERT_EQ(outcome(state.decode_transfer(transfers[0])), "ok") << "a hit does not move the entry";
  ASSERT_EQ(outcome(state.decode_transfer(transfers[1])), "ok");

  EXPECT_FALSE(state.payment_cache->find(first)->has_value()) << "the 257th payment evicts the first";
  EXPECT_TRUE(state.payment_cache->find(last)->has_value());
  // The oldest filler surviving shows that a single entry left. Had the hit on the first transfer
  // moved it to the back, "filler 1" would have been evicted instead.
  EXPECT_TRUE(state.payment_cache->find("filler 1")->has_value());
  EXPECT_EQ(outcome(elsewhere.decode_transfer(transfers[0])), "network") << "evicted";
  EXPECT_EQ(outcome(elsewhere.decode_transfer(transfers[1])), "ok");
}

TEST(PaymentCache, CachedDecodeEqualsFreshDecode) {
  // v10 uses the cache and v7 does not, so the v7 state gives an independent decode to compare
  // with. Their chains must be equal, or the same transfers would be refused by one of them.
  const State cached = ledger(Generation::v10);
  const State fresh = ledger(Generation::v7);
  ASSERT_EQ(cached.chain, fresh.chain);
  const std::vector<json::Value> transfers = build_all(3, [&](std::size_t i) {
    return binary_transfer(cached.chain, sender + i, address(recipient + i), 10 + i, 1 + i);
  });
  for (const json::Value& transfer : transfers) {
    const Result<Payment> expected = fresh.decode_transfer(transfer);
    ASSERT_TRUE(expected.ok()) << outcome(expected);
    EXPECT_EQ(*cached.decode_transfer(transfer), *expected) << "decoded and cached";
    Result<std::optional<payments::Identified>> entry = cached.payment_cache->identified(payment_text(transfer));
    ASSERT_TRUE(entry.ok() && entry->has_value());
    EXPECT_EQ((*entry)->id, *crypto::payment_id(transfer)) << "cached with its identifier";
    EXPECT_EQ(*cached.decode_transfer(transfer), *expected) << "from the cache";
  }
}

TEST(PaymentCache, IdentifiersAreHashedFromTheTextWhenFirstAsked) {
  payments::PaymentCache cache;
  const std::string text = crypto::b64("payment bytes");
  Payment planted;
  planted.nonce = 4;
  ASSERT_TRUE(cache.insert(text, planted).ok());
  // Inserting does not decode the text, so this entry is accepted and its defect surfaces when its
  // identifier is asked for. With 10 characters, not a multiple of four, it fails on length.
  ASSERT_TRUE(cache.insert("not base64", Payment{}).ok());
  for (int ask = 0; ask < 2; ++ask) {
    Result<std::optional<payments::Identified>> entry = cache.identified(text);
    ASSERT_TRUE(entry.ok() && entry->has_value()) << ask;
    // The identifier is the hash of the decoded bytes, not of the base64 text. Asking twice checks
    // that the first request leaves the entry giving the same answer.
    EXPECT_EQ((*entry)->id, sha3_512_hex("payment bytes")) << ask;
    EXPECT_EQ((*entry)->payment.nonce, 4u) << ask;
  }
  EXPECT_FALSE(cache.identified("absent")->has_value());
  EXPECT_EQ(outcome(cache.identified("not base64")), "invalid base64 length");
}

// 40 payable transfers: 8 senders with 5 nonces each, in nonce order.
struct Payable {
  State state = ledger(Generation::v8);
  std::vector<json::Value> transfers;

  Payable() {
    for (std::size_t key = sender; key < sender + 8; ++key) fund(state, key, 1000);
    // Transfer i is sent by key sender + i % 8 with nonce 1 + i / 8, so i = 13 is key 12 with
    // nonce 2. Each group of eight uses one nonce per sender, which keeps nonces rising in pool
    // order. The recipient is key 16, outside the senders 7 to 14, so no transfer pays its own
    // sender. Five payments of 10 stay well within 1000.
    transfers = build_all(40, [&](std::size_t i) {
      return binary_transfer(state.chain, sender + i % 8, address(recipient + 8), 10, 1 + i / 8);
    });
  }
};

TEST(SelectTransfers, TakesAsManyAsTheGenerationAllows) {
  const Payable payable;
  const OrderedMap<std::string, json::Value> pool = pool_of(payable.transfers);
  struct Case {
    Generation generation;
    std::size_t selected;
  };
  // The 32 taken under v8 are the first four nonces of the eight senders. For v9 and v10 the pool
  // runs out at 40, so these rows show that more than 32 fit but not where a limit lies.
  const Case cases[] = {{Generation::v8, 32}, {Generation::v9, 40}, {Generation::v10, 40}};
  for (const Case& c : cases) {
    State state = payable.state;
    state.protocol = c.generation;
    const Result<json::Value> selection = state.select_transfers(pool);
    ASSERT_TRUE(selection.ok()) << outcome(selection);
    const json::Array expected(payable.transfers.begin(), payable.transfers.begin() + c.selected);
    EXPECT_EQ(*selection, json::Value(json::Object{{"batch", expected}})) << rules(c.generation).name;
  }
  State v7 = payable.state;
  v7.protocol = Generation::v7;
  EXPECT_EQ(*v7.select_transfers(pool), payable.transfers[0]) << "one transfer is not wrapped";
}

TEST(SelectTransfers, JudgesEachTransferAfterTheEarlierOnes) {
  State state = ledger(Generation::v9);
  fund(state, sender, 100);
  const std::vector<json::Value> t = build_all(3, [&](std::size_t i) {
    // nonce 1, nonce 2, and nonce 2 for more than is left after nonce 1
    const std::uint64_t amounts[] = {30, 70, 71};
    const std::uint64_t nonces[] = {1, 2, 2};
    return binary_transfer(state.chain, sender, address(recipient), amounts[i], nonces[i]);
  });
  const json::Value not_a_transfer = json::Object{{"upgrade", "ZT-mesh-v10"}};
  const json::Value undecodable = with_payment("x");
  const State before = state;

  struct Case {
    const char* name;
    std::vector<json::Value> pool;
    json::Value expected;
  };
  // The pool is walked once and a skipped transfer is not tried again: in the reversed pool, nonce
  // 2 comes too early and is lost even though nonce 1 follows. After paying 30 of 100, 70 is left,
  // so 70 fits and 71 does not. A lone survivor is returned bare, and two or more are wrapped in a
  // batch.
  const Case cases[] = {
      {"in nonce order", {t[0], t[1]}, json::Object{{"batch", json::Array{t[0], t[1]}}}},
      {"reversed", {t[1], t[0]}, t[0]},
      {"over the balance left", {t[0], t[2]}, t[0]},
      {"others passed over",
       {not_a_transfer, undecodable, t[2], t[0], t[1]},
       json::Object{{"batch", json::Array{t[0], t[1]}}}},
  };
  for (const Case& c : cases) {
    const Result<json::Value> selection = state.select_transfers(pool_of(c.pool));
    ASSERT_TRUE(selection.ok()) << c.name << ": " << outcome(selection);
    EXPECT_EQ(*selection, c.expected) << c.name;
  }
  EXPECT_EQ(outcome(state.select_transfers(pool_of({}))), "empty payment selection");
  // The sender has no earlier payment, so t[1] with nonce 2 cannot be paid. With the other two
  // unusable, nothing remains, which is an error and not an empty batch.
  EXPECT_EQ(outcome(state.select_transfers(pool_of({t[1], not_a_transfer, undecodable}))), "empty payment selection");
  EXPECT_TRUE(state == before) << "selection works on a copy";
}

TEST(SelectTransfers, SelectionExecutesOnTheNextState) {
  State state = ledger(Generation::v9);
  const std::size_t other = recipient + 1;
  fund(state, sender, 100);
  fund(state, other, 10);
  // Two transfers compete for the sender's nonce 2. The one for 80 comes first but exceeds the 70
  // left, and passing it over does not use up the nonce, so the later one for 70 is still taken. A
  // JSON transfer between them shows that both forms mix in one batch.
  const std::vector<json::Value> pool = build_all(4, [&](std::size_t i) {
    switch (i) {
      case 0:
        return binary_transfer(state.chain, sender, address(recipient), 30, 1);
      case 1:
        return binary_transfer(state.chain, sender, address(other), 80, 2);  // 70 left: passed over
      case 2:
        return owner_signed(transfer_data(state, other, 1, 5), other);
      default:
        return binary_transfer(state.chain, sender, address(other), 70, 2);
    }
  });
  const Result<json::Value> selection = state.select_transfers(pool_of(pool));
  ASSERT_TRUE(selection.ok()) << outcome(selection);
  EXPECT_EQ(*selection, json::Value(json::Object{{"batch", json::Array{pool[0], pool[2], pool[3]}}}));

  const Result<State> after = State::execute(*state.next_state(state.time + 1), *selection);
  ASSERT_TRUE(after.ok()) << outcome(after);
  // The sender pays 30 and 70 out of 100 and ends at 0. The recipient gets 30 + 5 = 35, and the
  // other account goes 10 - 5 + 70 = 75. Its nonce is 1 because receiving coins does not advance
  // it.
  EXPECT_EQ(after->accounts.find(address(sender))->balance, 0u);
  EXPECT_EQ(after->accounts.find(address(recipient))->balance, 35u);
  EXPECT_EQ(after->accounts.find(address(other))->balance, 75u);
  EXPECT_EQ(after->accounts.find(address(other))->nonce, 1u);
  EXPECT_EQ(coins(*after), after->supply);
}

}  // namespace
}  // namespace veloran::protocol
