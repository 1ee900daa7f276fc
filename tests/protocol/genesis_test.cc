/*
 * Checks how a genesis document becomes the state at height zero, which documents are refused and
 * for which reason, and how keys are registered afterwards. Nearly all tests start from document,
 * which builds a valid object from numbered test keys, and then change single members before
 * calling State::from_genesis. The later tests compare whole states with ==, to show that equal
 * input gives equal states and that a refused registration changes nothing. Key numbers carry the
 * meaning throughout, so a new case has to respect which keys the document already uses.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/hash.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/json/value.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "protocol/votes/vote_cache.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using json::Array;
using json::Object;
using json::Value;

// The lowest stake a founder may have, 10^11, itself allowed: 99999999999 is refused as "integer".
constexpr std::uint64_t min_stake = 100000000000;

using veloran::testing::key_text;
using veloran::testing::outcome;

std::string address_of(int index) { return veloran::testing::test_key(index)->address(); }

// A composite key whose ML-DSA half comes from one key and SLH-DSA half from another.
std::string spliced(int ml_dsa_from, int slh_dsa_from) {
  // The raw public key is the ML-DSA part followed by the SLH-DSA part, so cutting both keys at
  // ml_dsa_public_size gives a result of the normal length that decodes like a real key.
  const std::string& a = veloran::testing::test_key(ml_dsa_from)->public_key();
  const std::string& b = veloran::testing::test_key(slh_dsa_from)->public_key();
  return crypto::b64(a.substr(0, crypto::ml_dsa_public_size) + b.substr(crypto::ml_dsa_public_size));
}

// Takes key numbers, not founder numbers, so that rows can build clashes: founder(3, 1) validates
// with the key that founder 0 uses as owner.
Value founder(int owner, int validator, std::uint64_t stake = min_stake) {
  return Object{{"owner", key_text(owner)}, {"validator", key_text(validator)}, {"stake", stake}};
}

// Key 0 is the faucet; founder i owns key 2i + 1 and validates with key 2i + 2.
Object document(const char* protocol, int founders) {
  // With two founders this uses keys 0 to 4, and the supply is 10^12 in reserve plus two stakes of
  // 10^11. Keys from 5 upwards stay free for tests that need an unregistered one.
  Array list;
  for (int i = 0; i < founders; ++i) list.push_back(founder(2 * i + 1, 2 * i + 2));
  return Object{{"protocol", protocol},
                {"algorithm", "ML-DSA-87+SLH-DSA-SHA2-256f/AND"},
                {"network", sha3_512_hex("a network")},
                {"time", 1000},
                {"reserve", 1000000000000},
                {"faucet", key_text(0)},
                {"founders", std::move(list)}};
}

// Returns a reference into the document, so edits through it change the document itself. The
// founders member must still be an array when this is called.
Array& founders_of(Object& doc) { return *doc.find("founders")->as_array(); }

TEST(Genesis, BuildsTheStateAtHeightZero) {
  const Value doc = document("ZT-mesh-v2", 2);
  auto built = State::from_genesis(doc);
  ASSERT_TRUE(built.ok()) << built.error().reason();
  const State& state = *built;
  EXPECT_EQ(state.protocol, Generation::v2);
  // The chain identifier is the digest of the whole document under the "genesis" tag, and with no
  // block yet the tip equals it.
  EXPECT_EQ(state.chain, digest("genesis", doc));
  EXPECT_EQ(state.tip, state.chain);
  EXPECT_FALSE(state.testnet);
  EXPECT_EQ(state.height, 0u);
  EXPECT_EQ(state.epoch, 0u);
  EXPECT_EQ(state.time, 1000u);
  EXPECT_EQ(state.genesis_time, 1000u);
  EXPECT_EQ(state.faucet, key_text(0));
  EXPECT_EQ(state.reserve, 1000000000000u);
  // Supply counts the reserve and the stakes together: 10^12 + 2 * 10^11 = 1200000000000.
  EXPECT_EQ(state.supply, 1000000000000u + 2 * min_stake);
  EXPECT_EQ(state.frame_budget, 33554432u);

  ASSERT_EQ(state.validators.size(), 2u);
  // The addresses are collected in iteration order, since looking them up one by one would not
  // notice a container that sorts them.
  std::vector<std::string> order;
  for (const auto& [address, validator] : state.validators) order.push_back(address);
  EXPECT_EQ(order, (std::vector<std::string>{address_of(2), address_of(4)})) << "founder order is kept";
  const Validator* first = state.validators.find(address_of(2));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->key, key_text(2));
  EXPECT_EQ(first->owner, address_of(1));
  EXPECT_EQ(first->stake, min_stake);

  ASSERT_EQ(state.accounts.size(), 2u);
  // Key 3 owns the second founder. The stake is held by the validator entry and not by the
  // account, so the balance is 0, while granted is already true.
  const Account* owner = state.accounts.find(address_of(3));
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(*owner, (Account{.balance = 0, .nonce = 0, .granted = true}));

  // Faucet and validator addresses are reserved, owners are not.
  EXPECT_EQ(state.reserved.size(), 3u);
  EXPECT_TRUE(state.reserved.contains(address_of(0)));
  EXPECT_TRUE(state.reserved.contains(address_of(4)));
  EXPECT_FALSE(state.reserved.contains(address_of(1)));
  EXPECT_EQ(state.key_components.size(), 10u);  // two halves of five keys

  EXPECT_TRUE(state.exiting.empty());
  EXPECT_TRUE(state.candidates.empty());
  // Nothing is pending at genesis, and both caches answer but hold no entry.
  EXPECT_FALSE(state.activity.has_value());
  EXPECT_FALSE(state.challenge.has_value());
  EXPECT_TRUE(state.challenge_tip.empty());
  EXPECT_FALSE(state.payment_cache->find("payment")->has_value());
  EXPECT_EQ(*state.vote_cache->find("prepare", address_of(2)), nullptr);
}

// Each row applies one change to a valid document and expects the reason of the first rule it
// breaks. Rows with two faults fix the order: members before protocol, protocol before network,
// founders before time, time before faucet. Reordering the checks changes the reported reason even
// though the same documents are refused.
TEST(Genesis, RefusesWithTheFirstFailingRule) {
  struct Row {
    const char* name;
    std::function<void(Object&)> change;
    const char* expected;
  };
  // Captured by reference in rows that damage it, so it has to outlive the table.
  const std::string network = sha3_512_hex("a network");
  const Row rows[] = {
      {"eighth key", [](Object& d) { d.set("extra", 1); }, "fields"},
      {"no reserve", [](Object& d) { d.erase("reserve"); }, "fields"},
      {"eighth key and bad protocol", [](Object& d) { d.set("extra", 1); d.set("protocol", 2); }, "fields"},
      {"protocol v3", [](Object& d) { d.set("protocol", "ZT-mesh-v3"); }, "policy"},
      {"protocol v10", [](Object& d) { d.set("protocol", "ZT-mesh-v10"); }, "policy"},
      {"protocol v20", [](Object& d) { d.set("protocol", "ZT-mesh-v20"); }, "policy"},
      {"protocol number", [](Object& d) { d.set("protocol", 2); }, "text"},
      {"protocol bad and network bad", [](Object& d) { d.set("protocol", "ZT-mesh-v3"); d.set("network", 1); },
       "policy"},
      {"algorithm other", [](Object& d) { d.set("algorithm", "ML-DSA-87"); }, "policy"},
      {"algorithm number", [](Object& d) { d.set("algorithm", 1); }, "policy"},
      {"network uppercase digit",
       [&](Object& d) { std::string n = network; n[3] = 'A'; d.set("network", n); }, "identifier"},
      {"network 127 digits", [&](Object& d) { d.set("network", network.substr(1)); }, "identifier"},
      {"network number", [](Object& d) { d.set("network", 5); }, "text"},
      {"founders object", [](Object& d) { d.set("founders", Object{}); }, "bootstrap"},
      {"founders empty", [](Object& d) { d.set("founders", Array{}); }, "bootstrap"},
      {"founders empty and time 0", [](Object& d) { d.set("founders", Array{}); d.set("time", 0); },
       "bootstrap"},
      {"time 0", [](Object& d) { d.set("time", 0); }, "integer"},
      {"time 2^48 + 1", [](Object& d) { d.set("time", max_time + 1); }, "integer"},
      {"time negative", [](Object& d) { d.set("time", -5); }, "integer"},
      {"time text", [](Object& d) { d.set("time", "1000"); }, "integer"},
      {"reserve 10^15 + 1", [](Object& d) { d.set("reserve", max_number + 1); }, "integer"},
      {"time 0 and faucet number", [](Object& d) { d.set("time", 0); d.set("faucet", 1); }, "integer"},
      {"faucet number", [](Object& d) { d.set("faucet", 1); }, "text"},
      {"faucet short base64", [](Object& d) { d.set("faucet", "AAAA"); }, "encoding"},
      {"faucet without key headers",
       [](Object& d) { d.set("faucet", crypto::b64(std::string(crypto::public_key_size, '\0'))); }, "SPKI"},
      {"founder not an object", [](Object& d) { founders_of(d)[1] = Array{}; }, "object"},
      {"founder with a fourth key", [](Object& d) { founders_of(d)[1].as_object()->set("x", 1); }, "fields"},
      {"founder without stake", [](Object& d) { founders_of(d)[0].as_object()->erase("stake"); }, "fields"},
      {"stake 99999999999", [](Object& d) { founders_of(d)[1].as_object()->set("stake", min_stake - 1); },
       "integer"},
      {"stake 10^15 + 1", [](Object& d) { founders_of(d)[0].as_object()->set("stake", max_number + 1); },
       "integer"},
      {"two stakes of 10^15",
       [](Object& d) {
         // With no reserve the excess comes from the stakes alone: each is at the allowed maximum
         // of 10^15, and only their sum of 2 * 10^15 breaks the supply rule.
         d.set("reserve", 0);
         founders_of(d)[0].as_object()->set("stake", max_number);
         founders_of(d)[1].as_object()->set("stake", max_number);
       },
       "supply"},
      {"reserve plus stakes above 10^15",
       [](Object& d) { d.set("reserve", max_number - 2 * min_stake + 1); }, "supply"},
      {"owner number", [](Object& d) { founders_of(d)[1].as_object()->set("owner", 3); }, "text"},
      {"validator number", [](Object& d) { founders_of(d)[1].as_object()->set("validator", 3); }, "text"},
      {"same owner twice", [](Object& d) { founders_of(d)[1] = founder(1, 4); }, "duplicate"},
      {"same validator twice", [](Object& d) { founders_of(d)[1] = founder(3, 2); }, "duplicate"},
      {"validator key is another founder's owner key", [](Object& d) { founders_of(d)[1] = founder(3, 1); },
       "reused key component"},
      {"owner key is its own validator key", [](Object& d) { founders_of(d)[1] = founder(3, 3); },
       "reused key component"},
      {"owner key is the faucet key", [](Object& d) { founders_of(d)[1] = founder(0, 4); },
       "reused key component"},
      {"validator shares only the SLH-DSA half of an owner key",
       [](Object& d) {
         // Founder 1 keeps the ML-DSA half of its own key 4 but takes the SLH-DSA half of key 1,
         // the owner key of founder 0. The halves are thus tracked separately, and a comparison of
         // whole keys would miss this.
         founders_of(d)[1].as_object()->set("validator", spliced(4, 1));
       },
       "reused key component"},
      {"v1 with two founders", [](Object& d) { d.set("protocol", "ZT-mesh-v1"); }, "active stake"},
  };
  ASSERT_TRUE(State::from_genesis(document("ZT-mesh-v2", 2)).ok()) << "the base document must be valid";
  for (const Row& row : rows) {
    // Built anew for each row, so that no change carries over into the next one.
    Object doc = document("ZT-mesh-v2", 2);
    row.change(doc);
    EXPECT_EQ(outcome(State::from_genesis(doc)), row.expected) << row.name;
  }
  EXPECT_EQ(outcome(State::from_genesis(Value(Array{}))), "object");
  EXPECT_EQ(outcome(State::from_genesis(Value("genesis"))), "object");
}

// The accepting side of the limits above: each value here is the last one allowed, and one step
// further is refused in the previous table.
TEST(Genesis, AcceptsTheBoundaryValues) {
  struct Row {
    const char* name;
    Object doc;
  };
  Object latest = document("ZT-mesh-v2", 2);
  latest.set("time", max_time);
  Object no_reserve = document("ZT-mesh-v2", 2);
  no_reserve.set("reserve", 0);
  Object full = document("ZT-mesh-v2", 2);
  // 10^15 - 2 * 10^11 in reserve plus two stakes of 10^11 is exactly 10^15. One unit more gives
  // "supply".
  full.set("reserve", max_number - 2 * min_stake);
  const Row rows[] = {
      {"time 2^48", latest},
      {"reserve 0", no_reserve},
      {"supply exactly 10^15", full},
      {"v2 with one founder", document("ZT-mesh-v2", 1)},
      {"v1 with four founders", document("ZT-mesh-v1", 4)},
  };
  for (const Row& row : rows) {
    auto state = State::from_genesis(row.doc);
    EXPECT_TRUE(state.ok()) << row.name << ": " << (state.ok() ? "" : state.error().reason());
  }
  // Under v1 three founders are too few and four are enough, whereas v2 starts with a single one.
  Object three = document("ZT-mesh-v1", 3);
  EXPECT_EQ(outcome(State::from_genesis(three)), "active stake");
}

TEST(Genesis, TestNetworkFlag) {
  Object doc = document("ZT-mesh-v2", 1);
  EXPECT_FALSE(State::from_genesis(doc)->testnet);
  std::string network = sha3_512_hex("bootstrap");
  // Overwrites the first 22 of the 128 hex digits, so the length stays right and the value remains
  // a valid identifier. The flag is read from this prefix of the network member.
  network.replace(0, 22, "5a542d746573746e65743a");
  doc.set("network", network);
  EXPECT_TRUE(State::from_genesis(doc)->testnet);
  // Only the last of the 22 digits differs from the prefix above, so the whole prefix has to
  // match, not just its beginning.
  network.replace(0, 22, "5a542d746573746e65743b");
  doc.set("network", network);
  EXPECT_FALSE(State::from_genesis(doc)->testnet);
}

// A new network or a time one unit later must give another chain, since operations name the chain
// they are meant for.
TEST(Genesis, ChainIdentifiesTheDocument) {
  const Object base = document("ZT-mesh-v2", 1);
  const std::string chain = State::from_genesis(base)->chain;
  Object other_network = base;
  other_network.set("network", sha3_512_hex("another network"));
  EXPECT_NE(State::from_genesis(other_network)->chain, chain);
  Object other_time = base;
  other_time.set("time", 1001);
  EXPECT_NE(State::from_genesis(other_time)->chain, chain);
}

// Two texts of the same document, one compact and one reordered with white space, must lead to the
// same chain and an equal state. Otherwise nodes given differently formatted copies would end up
// on different chains.
TEST(Genesis, SameDocumentInAnotherLayoutGivesTheSameState) {
  const Object doc = document("ZT-mesh-v2", 2);
  const std::string compact = canonical(doc);
  // Members in reverse order with white space between every token.
  std::string spaced = "{\n";
  // Walks backwards from the end and steps before reading, so the first member is visited last and
  // end is never dereferenced.
  for (auto member = doc.end(); member != doc.begin();) {
    --member;
    std::string value = canonical(member->second);
    // The canonical text of a nested value has no white space, so the founders are written out by
    // hand to get other spacing and member order inside the array too.
    if (member->first == "founders") {
      value = "[ ";
      const Array& list = *member->second.as_array();
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Object& f = *list[i].as_object();
        value += std::string(i ? " ,\n" : "") + "{ \"validator\" : " + canonical(*f.find("validator")) +
                 " , \"stake\" : " + canonical(*f.find("stake")) + " , \"owner\" : " + canonical(*f.find("owner")) +
                 " }";
      }
      value += " ]";
    }
    // The comma is left out after doc.begin(), which is the last member written in this reversed
    // order.
    spaced += "  \"" + member->first + "\" :\t" + value + (member == doc.begin() ? "\n" : ",\n");
  }
  spaced += "}\n";
  // Guards the comparison: if both texts were equal, the rest would prove nothing.
  ASSERT_NE(spaced, compact);

  auto first = Unique::read(compact);
  auto second = Unique::read(spaced);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  auto a = State::from_genesis(*first);
  auto b = State::from_genesis(*second);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->chain, b->chain);
  EXPECT_TRUE(*a == *b);
}

// Two states that go through the same calls from one genesis must be equal, and neither may leak
// its changes back into the state it came from.
TEST(Genesis, ClonesFedTheSameCallsStayIdentical) {
  const State genesis = *State::from_genesis(document("ZT-mesh-v2", 2));
  auto step = [](const State& from) {
    State next = *from.next_state(from.time + 12);
    EXPECT_TRUE(next.register_key(key_text(5), "owner").ok());
    EXPECT_TRUE(next.register_key(key_text(6), "validator").ok());
    // A refused call belongs to the sequence on purpose, since it too must leave both copies
    // equal.
    EXPECT_EQ(outcome(next.register_key(key_text(5), "faucet")), "reused key component");
    next.accounts.set(address_of(5), Account{.balance = 7});
    // Takes from the reserve the 7 that the new account received, so the total still adds up to
    // the supply when the invariants are checked.
    next.reserve -= 7;
    EXPECT_TRUE(next.invariants().ok());
    return next;
  };
  const State a = step(genesis);
  const State b = step(genesis);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == genesis);
  // The shared origin must not see the new height, account or reserved address, which would happen
  // if copies shared those containers.
  EXPECT_EQ(genesis.height, 0u);
  EXPECT_FALSE(genesis.accounts.contains(address_of(5)));
  EXPECT_FALSE(genesis.reserved.contains(address_of(6)));
}

// Starts each test from a genesis with one founder, so keys 0, 1 and 2 are registered as faucet,
// owner and validator and the higher ones are free.
class RegisterKey : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = State::from_genesis(document("ZT-mesh-v2", 1));
    ASSERT_TRUE(built.ok()) << built.error().reason();
    state = std::move(built).value();
  }
  // Asserts that a refused registration left the state exactly as it was.
  void expect_refused(std::string_view key, std::string_view role, const char* expected) {
    // A full copy taken before the call. Comparing everything catches a registration that records
    // one half of a key before it refuses the other.
    const State before = state;
    EXPECT_EQ(outcome(state.register_key(key, role)), expected) << role;
    EXPECT_TRUE(state == before) << "a refused registration changed the state";
  }
  State state;
};

// Registering the same key for the same role twice is not a reuse and returns the same address.
// Apart from that address the caller gets nothing: no account is created, and an owner address is
// not reserved.
TEST_F(RegisterKey, SameKeyAndRoleAgainReturnsTheSameAddress) {
  auto first = state.register_key(key_text(5), "owner");
  auto second = state.register_key(key_text(5), "owner");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, address_of(5));
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(state.reserved.contains(*first)) << "owners are not reserved";
  EXPECT_FALSE(state.accounts.contains(*first)) << "registration creates no account";

  auto validator = state.register_key(key_text(2), "validator");  // the founder's own validator key
  ASSERT_TRUE(validator.ok());
  EXPECT_EQ(*validator, address_of(2));
}

TEST_F(RegisterKey, NonOwnerKeyOfAnAccountIsRefused) {
  // The account is set directly, without registering the key, so its halves are still unknown. The
  // refusal can then come only from the existing account, and the owner role remains open to it.
  state.accounts.set(address_of(5), Account{});
  expect_refused(key_text(5), "validator", "account exists");
  expect_refused(key_text(5), "faucet", "account exists");
  EXPECT_TRUE(state.register_key(key_text(5), "owner").ok());
}

TEST_F(RegisterKey, AKeyHalfBelongsToOneRoleAndAddress) {
  ASSERT_TRUE(state.register_key(key_text(5), "owner").ok());
  expect_refused(key_text(5), "validator", "reused key component");
  // Key 1 also has an account from genesis, yet the reason is the reused half and not "account
  // exists", so the halves are checked first.
  expect_refused(key_text(1), "validator", "reused key component");  // the founder's owner key
  expect_refused(key_text(2), "owner", "reused key component");      // the founder's validator key
  // Keys that share only one half with a registered key, under the same role.
  expect_refused(spliced(5, 7), "owner", "reused key component");
  // The two splices cover each half in turn: the first shares the ML-DSA half of key 5, this one
  // its SLH-DSA half.
  expect_refused(spliced(7, 5), "owner", "reused key component");
  // Registration decodes and hashes but does not verify: a splice of unknown halves passes.
  auto fresh = state.register_key(spliced(7, 8), "owner");
  // This also depends on the refusals before it. Had the refused splice of keys 7 and 5 left the
  // ML-DSA half of key 7 behind, that half would now belong to another address and this call would
  // fail.
  EXPECT_TRUE(fresh.ok()) << fresh.error().reason();
}

TEST_F(RegisterKey, UndecodableKeysAreRefusedUnchanged) {
  expect_refused("", "owner", "encoding");
  // Dropping four base64 characters leaves valid base64 that is three bytes short, so the length
  // is what fails.
  expect_refused(key_text(5).substr(4), "owner", "encoding");
  // The length is right this time, so decoding gets past "encoding" and stops at the key headers
  // with "SPKI".
  expect_refused(crypto::b64(std::string(crypto::public_key_size, '\x30')), "owner", "SPKI");
}

}  // namespace
}  // namespace veloran::protocol
