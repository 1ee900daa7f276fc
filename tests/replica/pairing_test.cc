// Wallet pairing: the validator's codes and offers, the gateway's offers, the link, and
// the whole exchange between a validator, a gateway and a wallet that ends with the
// paired join in a block. The distributor's voucher pays for the stake.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "ledger_fixture.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "protocol/values.h"
#include "replica/staking.h"
#include "replica/staking_fixture.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::replica {
namespace {

using json::Object;
using json::Value;
using testing::wallet;
using veloran::testing::key_text;
using veloran::testing::outcome;
using veloran::testing::TempDir;

// The reference points into the node's own profile, so the node must outlive it.
const std::string& own(const Node& node) { return node.profile.identity->address(); }

// Steps every node once, then lets 100 ms go by.
void pass(std::vector<Node*> nodes, SimulatedClock& time, int count = 1) {
  // All nodes of a round tick in the order given and at the same clock reading; the clock moves
  // only after the last one. Three rounds therefore take 300 ms of simulated time.
  for (int i = 0; i < count; ++i) {
    for (Node* node : nodes) {
      const Result<bool> stepped = node->tick();
      // A fatal assertion leaves only this function, so the calling test goes on with fewer rounds
      // than it asked for.
      ASSERT_TRUE(stepped.ok()) << stepped.error().render();
    }
    time.advance(std::chrono::milliseconds(100));
  }
}

// Everything the gateway's peer mesh delivered to a probe, as messages.
std::vector<Value> taken(testing::Hub& hub, const std::string& probe) {
  std::vector<Value> messages;
  for (Delivery& delivery : hub.take(probe)) {
    // A null delivery carries no message (handed to a node, null stands for a new session), so it
    // is dropped here and callers can look up members in what remains.
    if (!delivery.second.is_null()) messages.push_back(std::move(delivery.second));
  }
  return messages;
}

// Reading empties the probe's queue, so messages that are no offers are lost too, and a second
// call sees only what was sent after the first. The tests rely on this to show that no new offer
// went out.
std::vector<Value> offers(testing::Hub& hub, const std::string& probe) {
  std::vector<Value> found;
  for (Value& message : taken(hub, probe)) {
    if (message.find("offer") != nullptr) found.push_back(std::move(message));
  }
  return found;
}

// A validator node (not a founder) at "ZT-mesh-v10" with a probe standing in for its
// gateway, synced with it.
struct Validator {
  Validator() {
    node = testing::staked_node(root.file("validator"), testing::other_owner(0), testing::other_identity(0), false,
                                testing::test_settings(), time.clock(), hub);
    // Whatever the hub has queued for the probe so far is thrown away, so that later reads start
    // from an empty queue.
    hub.probe(gateway);
    (void)hub.take(gateway);
    // The probe echoes the node's own head, so both agree on height and tip and the node counts
    // the gateway as synced. Without this, pairing_code would give no code.
    EXPECT_TRUE(node->receive(gateway, node->head()).ok());
  }

  // An empty string means there was no code; an error gives the same string but also records a
  // test failure. The text is copied out because the Secret that holds it ends with this call.
  std::string code() {
    Result<std::optional<crypto::Secret>> code = node->pairing_code(gateway);
    EXPECT_TRUE(code.ok()) << code.error().message();
    return code.ok() && *code ? std::string((*code)->view()) : std::string();
  }

  // The order of these members matters: node comes after the directory, clock and hub it is opened
  // with, so it is destroyed before them. The constructor body can still use gateway, since
  // default member initialisers run before the body.
  TempDir root;
  SimulatedClock time{testing::genesis_time + 100};
  testing::Hub hub;
  std::optional<Node> node;
  const std::string gateway = testing::address(testing::founder_identity(0));
};

// Follows one code along the simulated clock: issued and offered at 0 s, silent at 9 s, offered
// again at 10 s, refused and retried at 20 s, and replaced once code_lifetime has gone by.
TEST(Pairing, CodesAndOffers) {
  Validator validator;
  Node& node = *validator.node;
  const std::string first = validator.code();
  // 48 hexadecimal digits are 24 bytes. The first 16 digits repeat the start of the validator's
  // address; the other 32 are the part that changes with a new code.
  ASSERT_EQ(first.size(), 48u);
  EXPECT_EQ(first.substr(0, 16), own(node).substr(0, 16));
  // identifier() is made for 128 digits, so the code is padded with itself: 48 + 48 + 32 = 128.
  EXPECT_TRUE(identifier(first + first + first.substr(0, 32)).ok()) << "lower-case hexadecimal";
  // The offer names the code by a digest under the "pair" label, not by its text. A wallet that
  // was told the code can compute the same tag and ask the gateway for it.
  const Value offer = Object{{"offer", Object{{"tag", digest("pair", Value(first))},
                                              {"validator", key_text(testing::other_identity(0))},
                                              {"previous", nullptr}}}};
  EXPECT_EQ(offers(validator.hub, validator.gateway), std::vector<Value>{offer});

  // Asking again does not change the code. At 9 s it comes back with nothing sent; at exactly 10 s
  // it comes back and an offer equal to the first goes out.
  validator.time.advance(std::chrono::seconds(9));
  EXPECT_EQ(validator.code(), first);
  EXPECT_TRUE(offers(validator.hub, validator.gateway).empty()) << "no offer within 10 s";
  validator.time.advance(std::chrono::seconds(1));
  EXPECT_EQ(validator.code(), first);
  EXPECT_EQ(offers(validator.hub, validator.gateway), std::vector<Value>{offer});

  // A gateway that is not synced gets nothing, and the code stays.
  const std::string other = testing::address(testing::founder_identity(1));
  validator.hub.probe(other);
  // Having no code to give is not an error: the result is ok and holds an empty optional. This
  // peer is on the hub but the node has received no head from it, so it is not synced.
  EXPECT_EQ(outcome(node.pairing_code(other)), "ok");
  EXPECT_FALSE(*node.pairing_code(other));
  EXPECT_EQ(node.pairing.issued->gateway_peer, validator.gateway);
  // Nor does one that refuses the offer: no code then, and the next call offers again.
  validator.time.advance(std::chrono::seconds(10));
  // With no capacity the probe cannot take the offer that is due now, at 20 s. The 10 s step
  // before this is needed: with no offer due, the code would be returned without sending anything
  // and the refusal would not show.
  validator.hub.member(validator.gateway).capacity = 0;
  EXPECT_FALSE(*node.pairing_code(validator.gateway));
  validator.hub.member(validator.gateway).capacity = 100;
  EXPECT_EQ(validator.code(), first);

  // The code is already 20 s old, so this step takes it past its lifetime and the next call has to
  // issue a new one.
  validator.time.advance(staking::code_lifetime);
  const std::string second = validator.code();
  EXPECT_EQ(second.size(), 48u);
  EXPECT_EQ(second.substr(0, 16), first.substr(0, 16));
  EXPECT_NE(second.substr(16), first.substr(16));
}

// Each case syncs the gateway first, so a missing sync cannot be what withholds the code. The
// refusal is again an ok result with an empty optional.
TEST(Pairing, NoCodeWhereTheNodeMayNotPair) {
  {
    // A founder.
    TempDir root;
    SimulatedClock time{testing::genesis_time + 100};
    testing::Hub hub;
    std::optional<Node> node = testing::staked_node(root.file("n"), testing::founder_owner(0),
                                                    testing::founder_identity(0), false, testing::test_settings(),
                                                    time.clock(), hub);
    const std::string gateway = testing::address(testing::founder_identity(1));
    hub.probe(gateway);
    ASSERT_TRUE(node->receive(gateway, node->head()).ok());
    EXPECT_FALSE(*node->pairing_code(gateway));
  }
  {
    // Before staking.
    testing::Single single;
    const std::string gateway = single.peer(1);
    ASSERT_TRUE(single.node->receive(gateway, single.node->head()).ok());
    EXPECT_FALSE(*single.node->pairing_code(gateway));
  }
  // A validator some pooled operation already names: the code is withdrawn.
  Validator validator;
  // A code has to exist first, so that the checks at the end show it being withdrawn and not just
  // never issued.
  ASSERT_EQ(validator.code().size(), 48u);
  Object named = testing::wallet_data("exit", 1);
  named.set("validator", key_text(testing::other_identity(0)));
  // The operation goes straight into the pool under a made-up id and without a signature; what
  // counts is the validator named in its data. Its kind is "exit", so a pooled join is not the
  // only thing that stops pairing.
  validator.node->pool.insert(std::string(128, 'a'), Object{{"data", named}});
  EXPECT_FALSE(*validator.node->pairing_code(validator.gateway));
  EXPECT_FALSE(validator.node->pairing.issued);
}

// The gateway's side: offers, resolving a tag, and what makes offers go.
TEST(Pairing, GatewayOffers) {
  TempDir root;
  SimulatedClock time{testing::genesis_time + 100};
  testing::Hub hub;
  std::optional<Node> gateway = testing::staked_node(root.file("gateway"), testing::founder_owner(0),
                                                     testing::founder_identity(0), false, testing::gateway_settings(),
                                                     time.clock(), hub);
  Node& node = *gateway;
  const std::size_t first_key = testing::other_identity(0);
  const std::size_t second_key = testing::other_identity(1);
  const std::string first = testing::address(first_key);
  const std::string second = testing::address(second_key);
  hub.probe(first);
  hub.probe(second);
  // Any 128 hexadecimal digits will do as a tag here, because the gateway is never given a code to
  // compare it with.
  const std::string tag = std::string(128, 'c');
  // A null offered_tag stands for the usual tag, so a row that wants a bad tag has to pass some
  // other value, such as 5 or "ab".
  const auto offer = [&](std::size_t key, Value previous = nullptr, Value offered_tag = Value()) {
    return Object{{"offer", Object{{"tag", offered_tag.is_null() ? Value(tag) : offered_tag},
                                   {"validator", key_text(key)},
                                   {"previous", std::move(previous)}}}};
  };

  EXPECT_EQ(outcome(node.receive(first, offer(first_key))), "stale") << "from a peer not synced";
  ASSERT_TRUE(node.receive(first, node.head()).ok());
  ASSERT_TRUE(node.receive(second, node.head()).ok());
  // All rows are sent by first, which is synced by now, so the refusal comes from the message
  // itself. The validator member must be the key of the sending peer: second_key is a well-formed
  // key and its peer is synced, yet the offer fails because first sends it.
  const struct {
    std::string name;
    Value message;
    std::string expected;
  } rows[] = {
      {"other members", Object{{"offer", Object{{"tag", tag}}}}, "unexpected fields"},
      {"a tag that is no text", offer(first_key, nullptr, 5), "invalid"},
      {"a malformed tag", offer(first_key, nullptr, "ab"), "identifier"},
      {"another validator's key", offer(second_key), "validator"},
      {"a previous owner that is a number", offer(first_key, 5), "invalid"},
      {"a previous owner with no stake waiting", offer(first_key, key_text(wallet)), "stale"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(node.receive(first, row.message)), row.expected) << row.name;
  // A refused offer leaves no entry behind, not even an empty one for the peer.
  EXPECT_TRUE(node.pairing.received_offers.empty());

  const Value resolve = Object{{"staking", "resolve"}, {"tag", tag}};
  EXPECT_EQ(outcome(node.submit(resolve)), "unpaired");
  ASSERT_TRUE(node.receive(first, offer(first_key)).ok());
  EXPECT_EQ(*node.submit(resolve),
            Value(Object{{"id", first}, {"validator", key_text(first_key)}, {"previous", nullptr}}));
  // Two live offers of one tag: neither validator is the wallet's.
  ASSERT_TRUE(node.receive(second, offer(second_key)).ok());
  EXPECT_EQ(outcome(node.submit(resolve)), "unpaired");
  // A new session drops the peer's offer; a peer that falls out of sync is not resolved.
  ASSERT_TRUE(node.receive(second, Value()).ok());
  EXPECT_FALSE(node.pairing.received_offers.contains(second));
  // With the second peer's offer gone the tag has a single owner again, so it resolves to first
  // without a fresh offer.
  EXPECT_EQ(*node.submit(resolve)->find("id"), Value(first));
  // A head at height 1 with a foreign tip takes first out of sync but does not delete its offer.
  // Once a matching head arrives, the same tag resolves again with no new offer sent.
  ASSERT_TRUE(node.receive(first, Object{{"head", 1}, {"tip", std::string(128, 'd')}}).ok());
  EXPECT_EQ(outcome(node.submit(resolve)), "unpaired");
  ASSERT_TRUE(node.receive(first, node.head()).ok());
  EXPECT_EQ(outcome(node.submit(resolve)), "ok");
  // An offer lives 35 s after its last receipt; the step prunes it then.
  time.advance(std::chrono::seconds(34));
  // The limit itself is outside the lifetime: the offer resolves at 34 s and no longer at exactly
  // 35 s. It stops resolving before any step has run, so the tick afterwards only removes the
  // stored entry.
  EXPECT_EQ(outcome(node.submit(resolve)), "ok");
  time.advance(std::chrono::seconds(1));
  EXPECT_EQ(outcome(node.submit(resolve)), "unpaired");
  ASSERT_TRUE(node.tick().ok());
  EXPECT_TRUE(node.pairing.received_offers.empty());
  // So is the offer of a peer whose session is gone.
  ASSERT_TRUE(node.receive(first, node.head()).ok());
  ASSERT_TRUE(node.receive(first, offer(first_key)).ok());
  ASSERT_TRUE(node.tick().ok());
  // The offer survives a step while its session is up, so it is the removal that follows, not the
  // step alone, that makes the next tick drop it.
  ASSERT_TRUE(node.pairing.received_offers.contains(first));
  hub.remove(first);
  ASSERT_TRUE(node.tick().ok());
  EXPECT_TRUE(node.pairing.received_offers.empty());
}

// The validator's side of a link, before the owner's action is judged: who may send
// it, what it must name, and the MAC, which is checked before the owner's signature.
TEST(Pairing, LinkWords) {
  Validator validator;
  Node& node = *validator.node;
  const std::string code = validator.code();
  ASSERT_EQ(code.size(), 48u);
  Object data = testing::wallet_data("join", 1);
  data.set("validator", key_text(testing::other_identity(0)));
  data.set("amount", protocol::min_stake);
  // With a zero balance, "funds" is as far as a link can get in this test. Reaching it shows that
  // the sender, the named validator, the kind, the MAC and the nonce were accepted.
  const Value action = testing::owner_action(data);  // the wallet has no coins
  const auto link = [&](const Value& linked, std::string mac) {
    return Object{{"link", Object{{"action", linked}, {"mac", std::move(mac)}}}};
  };
  // The signature is taken over from the original action and does not fit the changed data. The
  // row with nonce 5 still answers "nonce", so the nonce is judged before the signature.
  const auto with_data = [&](const std::string& member, Value value) {
    Object changed = data;
    changed.set(member, std::move(value));
    return Value(Object{{"data", changed}, {"signature", *action.find("signature")}});
  };
  Value unsigned_action = action;
  // This is a signature by the right key over the wrong bytes. Its row sends it with the MAC of
  // the original action, so both are wrong, and the answer "link" shows that the MAC is judged
  // first.
  unsigned_action.as_object()->set("signature", protocol::ledger_fixture::sign64(wallet, "other bytes"));
  // The stranger is known to the hub but is not the peer the code was issued for, so even a link
  // with the right MAC is "unpaired" when it comes from there.
  const std::string stranger = testing::address(testing::founder_identity(2));
  validator.hub.probe(stranger);
  const struct {
    std::string name;
    std::string from;
    Value message;
    std::string expected;
  } rows[] = {
      {"other members", validator.gateway, Object{{"link", Object{{"action", action}}}}, "unexpected fields"},
      {"from another peer", stranger, link(action, testing::link_mac(code, action)), "unpaired"},
      {"naming another validator", validator.gateway,
       link(with_data("validator", key_text(testing::other_identity(1))), std::string(128, '0')), "link"},
      {"of another kind", validator.gateway, link(with_data("kind", "exit"), std::string(128, '0')), "link"},
      {"a MAC under another code", validator.gateway, link(action, testing::link_mac(std::string(48, '1'), action)),
       "link"},
      {"an empty MAC", validator.gateway, link(action, ""), "link"},
      {"a bad signature under a wrong MAC", validator.gateway, link(unsigned_action, testing::link_mac(code, action)),
       "link"},
      {"a wrong nonce under the right MAC", validator.gateway,
       link(with_data("nonce", 5), testing::link_mac(code, with_data("nonce", 5))), "nonce"},
      {"a join of more than the balance", validator.gateway, link(action, testing::link_mac(code, action)), "funds"},
  };
  // The rows run against one validator and one code. The last two pass the MAC check and fail
  // later, and the code must still be there after them.
  for (const auto& row : rows) EXPECT_EQ(outcome(node.receive(row.from, row.message)), row.expected) << row.name;
  EXPECT_TRUE(node.pool.empty());
  ASSERT_TRUE(node.pairing.issued) << "a failed link leaves the code";

  // No time has passed since the code was issued, so this lands exactly on the end of its
  // lifetime. The same link answered "funds" a moment ago; only the clock has changed.
  validator.time.advance(staking::code_lifetime);
  EXPECT_EQ(outcome(node.receive(validator.gateway, link(action, testing::link_mac(code, action)))), "unpaired")
      << "600 s after the code was issued";
}

// The whole exchange: the distributor issues a code, the wallet redeems it for its
// stake, the validator offers a pairing code through the gateway, the wallet resolves
// it and links a join, and the join lands in a block. The codes never reach a file.
TEST(Pairing, ThreeNodesEndWithThePairedJoinInABlock) {
  TempDir root;
  SimulatedClock time{testing::genesis_time + 100};
  testing::Hub hub;
  // Only the gateway's profile has the funding flag set, as it also issues the voucher. Both nodes
  // commit the same upgrade blocks and so start from the same ledger at height 8.
  std::optional<Node> gateway_node = testing::staked_node(root.file("gateway"), testing::founder_owner(0),
                                                          testing::founder_identity(0), true,
                                                          testing::gateway_settings(), time.clock(), hub);
  std::optional<Node> validator_node = testing::staked_node(root.file("validator"), testing::other_owner(0),
                                                            testing::other_identity(0), false,
                                                            testing::test_settings(), time.clock(), hub);
  Node& gateway = *gateway_node;
  Node& validator = *validator_node;
  ::testing::internal::CaptureStdout();  // the commit lines, scanned for codes at the end
  // One record is certified against the gateway's state and committed to both nodes, which keeps
  // their ledgers equal. Each call adds a block: the redeem makes height 9 and the join height 10.
  const auto commit_pooled = [&] {
    const json::Value* operation = gateway.operation();
    ASSERT_NE(operation, nullptr);
    const Value record = testing::certified(gateway.state, *operation, gateway.state.time + 1);
    testing::commit(gateway, record);
    testing::commit(validator, record);
  };

  // The voucher.
  std::FILE* out = std::tmpfile();
  // The codes are written to a temporary file instead of stdout, so that issuing them does not
  // itself put a code into the captured output searched at the end.
  ASSERT_TRUE(staking::issue_codes(gateway.profile.dir, testing::chain(), 1, out).ok());
  const std::vector<std::string> vouchers = testing::issued_codes(out);
  std::fclose(out);
  ASSERT_EQ(vouchers.size(), 1u);
  // The serial is a digest over the chain and the code. The signed action and the ledger carry
  // this serial, while the code travels beside the action in the request.
  const std::string serial = digest("testnet-voucher", json::Array{testing::chain(), vouchers[0]});
  EXPECT_EQ(*gateway.submit(Object{{"staking", "serial"}, {"code", vouchers[0]}}), Value(Object{{"serial", serial}}));
  Object redeem_data = testing::wallet_data("redeem", 1);
  redeem_data.set("serial", serial);
  const Value redeem =
      Object{{"staking", "redeem"}, {"code", vouchers[0]}, {"action", testing::owner_action(redeem_data)}};
  EXPECT_EQ(*gateway.submit(redeem), Value(Object{{"queued", true}}));
  EXPECT_EQ(outcome(gateway.submit(redeem)), "claimed") << "pooled already";
  Object early_join = testing::wallet_data("join", 1);
  early_join.set("validator", key_text(testing::other_identity(0)));
  early_join.set("amount", protocol::min_stake);
  // The wallet has no coins yet, but the answer is "busy" and not "funds": the clash with the
  // pooled redeem, which also has nonce 1, is found first.
  EXPECT_EQ(outcome(gateway.validate_owner(testing::owner_action(early_join))), "busy") << "same owner and nonce";
  commit_pooled();
  EXPECT_TRUE(gateway.state.redeemed.contains(serial));
  // The voucher is worth exactly the minimum stake, so the wallet can join with its whole balance
  // later.
  EXPECT_EQ(gateway.state.accounts.find(testing::address(wallet))->balance, protocol::min_stake);
  EXPECT_EQ(outcome(gateway.submit(redeem)), "claimed") << "in the ledger";

  // The two nodes meet and sync; the validator's console asks for its code.
  pass({&gateway, &validator}, time, 3);
  ASSERT_TRUE(gateway.synced(own(validator)) && validator.synced(own(gateway)));
  Result<std::optional<crypto::Secret>> shown = validator.pairing_code(own(gateway));
  ASSERT_TRUE(shown.ok() && *shown);
  const std::string code((*shown)->view());
  // The offer needs a round to reach the gateway; until it is stored there, the tag would be
  // "unpaired".
  pass({&gateway, &validator}, time);

  // The wallet, told the code, resolves its tag and links a join of its whole balance.
  const std::string tag = digest("pair", Value(code));
  const Value resolved = *gateway.submit(Object{{"staking", "resolve"}, {"tag", tag}});
  EXPECT_EQ(resolved, Value(Object{{"id", own(validator)},
                                   {"validator", key_text(testing::other_identity(0))},
                                   {"previous", nullptr}}));
  Object join = testing::wallet_data("join", 2);
  join.set("validator", *resolved.find("validator"));
  join.set("amount", protocol::min_stake);
  const Value action = testing::owner_action(join);
  // The balance covers one unit less than the minimum stake, so "funds" here means that the amount
  // is too small. The refusal comes straight from the gateway, and the code can still be used for
  // the next attempt.
  Object under = join;
  under.set("amount", protocol::min_stake - 1);
  const Value too_little = testing::owner_action(under);
  EXPECT_EQ(
      outcome(gateway.submit(Object{
          {"staking", "pair"}, {"tag", tag}, {"mac", testing::link_mac(code, too_little)}, {"action", too_little}})),
      "funds");
  const Value waiting = *gateway.submit(
      Object{{"staking", "pair"}, {"tag", tag}, {"mac", testing::link_mac(code, action)}, {"action", action}});
  // The wallet gets a handle to ask with: a digest of the action's data, without the signature.
  ASSERT_EQ(waiting, Value(Object{{"waiting", digest("link-owner", Value(join))}}));
  const std::string& awaited = *waiting.find("waiting")->as_string();
  // link_received takes this height by reference, as the point up to which blocks have been
  // searched. It starts at the current height, 9, so older blocks are left out.
  std::uint64_t scanned = gateway.state.height;
  EXPECT_FALSE(*gateway.link_received(awaited, scanned));

  // The validator adds its proof and pools the join, which spreads to the gateway.
  pass({&validator, &gateway}, time, 2);
  EXPECT_FALSE(validator.pairing.issued) << "the code is used up";
  // The answer is already true while the join is only pooled; the wallet need not wait for the
  // block.
  EXPECT_TRUE(*gateway.link_received(awaited, scanned));
  commit_pooled();
  const protocol::admission::Candidate* candidate = gateway.state.candidates.find(own(validator));
  ASSERT_NE(candidate, nullptr);
  EXPECT_EQ(candidate->owner, testing::address(wallet));
  EXPECT_EQ(candidate->stake, protocol::min_stake);
  EXPECT_TRUE(gateway.pool.empty());
  // Going back one height, from 10 to 9, makes the call search the block just committed. The pool
  // is empty, so the join can only be found there, and the call moves the height forward to 10.
  scanned = gateway.state.height - 1;
  EXPECT_TRUE(*gateway.link_received(awaited, scanned)) << "found in the block";
  EXPECT_EQ(scanned, gateway.state.height);
  EXPECT_FALSE(*validator.pairing_code(own(gateway))) << "owned by the wallet now";

  EXPECT_EQ(testing::files_holding(root.path(), {code, vouchers[0]}), std::vector<std::string>{});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Eight upgrade blocks, the redeem and the join make block 10. Finding its line also proves that
  // the capture holds the commit output, without which the search for the codes would show
  // nothing.
  EXPECT_NE(printed.find("ZT-mesh-v10 block=10 "), std::string::npos) << printed;
  for (const std::string& secret : {code, vouchers[0]}) EXPECT_EQ(printed.find(secret), std::string::npos);
}

}  // namespace
}  // namespace veloran::replica
