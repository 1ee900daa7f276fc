// Client requests on a staking gateway, and the checks of a wallet's owner action.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ledger_fixture.h"
#include "lib/message.h"
#include "replica/staking.h"
#include "replica/staking_fixture.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::replica {
namespace {

using json::Object;
using json::Value;
using testing::wallet;
using veloran::testing::hex_id;
using veloran::testing::key_text;
using veloran::testing::outcome;
using veloran::testing::TempDir;

// Runs tables of requests against a staking gateway and compares the word each answer comes down
// to. The first test calls `validate_owner` directly; the second sends whole client messages
// through `submit`. Each row starts from the saved state and gets its own `prepare` or the default
// funding, but the node, the peer and its offer live through the whole table. Many rows that must
// fail before the signature check carry a dummy signature, while rows meant to get that far are
// really signed.
constexpr std::uint64_t stake = protocol::min_stake;

// An action whose signature is never reached.
Value unsigned_action(const Object& data) { return Object{{"data", data}, {"signature", "x"}}; }

// Takes the object by value and returns the changed copy, so one base such as `join` serves many
// rows. It adds a member or replaces it, but cannot remove one.
Object with(Object data, const std::string& member, Value value) {
  data.set(member, std::move(value));
  return data;
}

// Sets the whole account, so an earlier balance is replaced, not added to. A join from such an
// account succeeds with nonce 1, and nonce 2 counts as skipped.
void fund(protocol::State& state, std::uint64_t balance) {
  state.accounts.set(testing::address(wallet), protocol::Account{balance, 0, false});
}

struct Gateway {
  Gateway() {
    node = testing::staked_node(root.file("gateway"), testing::founder_owner(0), testing::founder_identity(0), true,
                                testing::gateway_settings(), time.clock(), hub);
  }
  TempDir root;
  SimulatedClock time{testing::genesis_time + 100};
  testing::Hub hub;
  // Declared last, so it is destroyed first, while the hub, the clock and the directory it was
  // opened with still exist. `optional` leaves it empty until the constructor body runs, when
  // those members are ready.
  std::optional<Node> node;
};

TEST(ValidateOwner, Words) {
  Gateway gateway;
  Node& node = *gateway.node;
  const protocol::State original = node.state;
  const Object join = with(with(testing::wallet_data("join", 1), "validator", key_text(testing::other_identity(0))),
                           "amount", stake);
  // Founder 1's validator already has an owner, so the action names that owner as `previous` and
  // carries neither `amount` nor `until`; adding `amount` makes it fail on its fields.
  const Object bind_owned =
      with(with(testing::wallet_data("bind", 1), "validator", key_text(testing::founder_identity(1))), "previous",
           key_text(testing::founder_owner(1)));
  const std::size_t leaver = 80;  // left a stake that waits for its lock
  // For a waiting stake the action must repeat what the state holds: here `stake` until 5, as the
  // lambda below stores it. With `until` 6, or with no exit stored, it is stale.
  const Object bind_exiting =
      with(with(with(with(testing::wallet_data("bind", 1), "validator", key_text(testing::other_identity(3))),
                     "previous", key_text(leaver)),
                "amount", stake),
           "until", 5);
  // Stores the exit under the leaver's address and does not fund the wallet, so the bind of the
  // waiting stake succeeds without a balance being set up.
  const auto exiting = [&](protocol::State& state) {
    state.exiting.set(testing::address(leaver), protocol::Exiting{stake, 5});
  };
  using Prepare = std::function<void(protocol::State&)>;
  // This balance is the upper edge for the join rows: `10 * stake + 1` is refused with "funds".
  // The row that funds just `stake` and joins with it shows that the whole balance may be used.
  const Prepare rich = [](protocol::State& state) { fund(state, 10 * stake); };
  const struct {
    std::string name;
    Value action;
    std::string expected;
    Prepare prepare = nullptr;  // funds the wallet when not given
  } rows[] = {
      {"without a signature", Object{{"data", join}}, "unexpected fields"},
      {"another chain", unsigned_action(with(join, "chain", hex_id('e'))), "network"},
      {"an owner that is no text", unsigned_action(with(join, "owner", 5)), "invalid"},
      {"an owner that is no key", unsigned_action(with(join, "owner", "abcd")), "encoding"},
      {"a nonce skipped", unsigned_action(with(join, "nonce", 2)), "nonce"},
      {"a nonce as text", unsigned_action(with(join, "nonce", "1")), "nonce"},
      {"a kind that is no text", unsigned_action(with(join, "kind", 5)), "invalid"},
      {"an unknown kind", unsigned_action(with(join, "kind", "transfer")), "kind"},
      {"join: a validator that is no text", unsigned_action(with(join, "validator", 5)), "invalid"},
      {"join: the owner's stake is exiting", unsigned_action(join), "already",
       [&](protocol::State& state) {
         // A row's own `prepare` replaces the default, so the wallet is funded here too and the
         // exiting stake is the one obstacle left.
         rich(state);
         state.exiting.set(testing::address(wallet), protocol::Exiting{stake, 5});
       }},
      {"join: the owner owns a candidate", unsigned_action(join), "already",
       [&](protocol::State& state) {
         rich(state);
         // The candidate is filed under a made-up identifier; what ties it to the join is the
         // wallet's address as its owner.
         state.candidates.insert(
             hex_id('b'), protocol::admission::Candidate{.key = key_text(81), .owner = testing::address(wallet)});
       }},
      {"join: the validator has an owner",
       unsigned_action(with(join, "validator", key_text(testing::founder_identity(1)))), "already"},
      {"join: another member", unsigned_action(with(join, "x", 1)), "unexpected fields"},
      {"join: an amount as text", unsigned_action(with(join, "amount", "1")), "integer"},
      {"join: below the least stake", unsigned_action(with(join, "amount", stake - 1)), "funds"},
      {"join: more than the balance", unsigned_action(with(join, "amount", 10 * stake + 1)), "funds"},
      {"join: the whole balance", testing::owner_action(join), "ok",
       [](protocol::State& state) { fund(state, stake); }},
      {"join: signed by another key", testing::owner_action(join, 71), "signature"},
      {"bind: a previous owner that is no text", unsigned_action(with(bind_owned, "previous", nullptr)), "invalid"},
      {"bind: the owner itself as the previous", unsigned_action(with(bind_owned, "previous", key_text(wallet))),
       "stale"},
      {"bind: another than its owner as the previous", unsigned_action(with(bind_owned, "previous", key_text(leaver))),
       "stale"},
      {"bind: an owned validator with a lock", unsigned_action(with(bind_owned, "amount", stake)), "unexpected fields"},
      {"bind: an owned validator", testing::owner_action(bind_owned), "ok"},
      {"bind: a stake not waiting", unsigned_action(bind_exiting), "stale"},
      {"bind: another lock", unsigned_action(with(bind_exiting, "until", 6)), "stale",
       [&](protocol::State& state) { exiting(state); }},
      {"bind: a stake without its lock",
       unsigned_action(with(bind_owned, "validator", key_text(testing::other_identity(3)))), "unexpected fields",
       [&](protocol::State& state) { exiting(state); }},
      {"bind: the waiting stake", testing::owner_action(bind_exiting), "ok",
       [&](protocol::State& state) { exiting(state); }},
      {"redeem: another member", unsigned_action(with(testing::wallet_data("redeem", 1), "amount", 1)),
       "unexpected fields"},
  };
  for (const auto& row : rows) {
    // Restored before `prepare`, otherwise an exit or candidate set by one row would still be
    // there for the next and could change its word.
    node.state = original;
    (row.prepare ? row.prepare : rich)(node.state);
    const Result<std::string> owner = node.validate_owner(row.action);
    EXPECT_EQ(outcome(owner), row.expected) << row.name;
    if (owner.ok()) {
      EXPECT_EQ(*owner, testing::address(wallet)) << row.name;
    }
  }
  node.state = original;
  rich(node.state);
  // The table sees the word "integer" for this action; the message adds which member was wrong.
  EXPECT_EQ(node.validate_owner(unsigned_action(with(join, "amount", "1"))).error().message(), "amount");
}

TEST(Submit, RequestWords) {
  Gateway gateway;
  Node& node = *gateway.node;
  // The codes are written to this temporary file, and `issued_codes` has to read them before it is
  // closed, since closing a `tmpfile` deletes it.
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(staking::issue_codes(node.profile.dir, testing::chain(), 1, out).ok());
  const std::string code = testing::issued_codes(out).at(0);
  std::fclose(out);
  const std::string serial = *staking::serial(testing::chain(), code);

  // A synced validator peer with a live offer.
  const std::string peer = testing::address(testing::other_identity(0));
  // The peer is made known to the hub before its messages arrive. Echoing the node's own head puts
  // it level with the gateway, and the offer then ties `tag` to a validator without a previous
  // owner, which the join below matches.
  gateway.hub.probe(peer);
  const std::string tag = hex_id('c');
  ASSERT_TRUE(node.receive(peer, node.head()).ok());
  ASSERT_TRUE(node.receive(peer, Object{{"offer", Object{{"tag", tag},
                                                         {"validator", key_text(testing::other_identity(0))},
                                                         {"previous", nullptr}}}})
                  .ok());
  const Object join = with(with(testing::wallet_data("join", 1), "validator", key_text(testing::other_identity(0))),
                           "amount", stake);
  const Value action = testing::owner_action(join);
  // The tag is fixed and the action free, so a row can change one part at a time. The default MAC
  // is a well-formed identifier, which the malformed ones in the table are not.
  const auto pair = [&](const Value& paired, Value mac = hex_id('9')) {
    return Object{{"staking", "pair"}, {"tag", tag}, {"mac", std::move(mac)}, {"action", paired}};
  };
  // This wallet has nothing staked, so the signed exit gets past the checks on the request's form
  // and is turned down by the ledger with "not staked".
  const Object exit = testing::wallet_data("exit", 1);
  const Object redeem = with(testing::wallet_data("redeem", 1), "serial", serial);
  // Signs whatever data it is given, so a wrong kind, serial or nonce is refused for itself and
  // not for a bad signature.
  const auto redeeming = [&](const Object& data) {
    return Object{{"staking", "redeem"}, {"code", code}, {"action", testing::owner_action(data)}};
  };
  std::string upper = code;
  // Puts in a capital letter and keeps the length at 48, so this row is about case, while the rows
  // with 47 and 49 characters test the length.
  upper[20] = 'A';
  const protocol::State original = node.state;
  const Settings settings = node.settings;
  using Prepare = std::function<void(Node&)>;
  const Prepare rich = [](Node& n) { fund(n.state, 10 * stake); };
  const struct {
    std::string name;
    Value request;
    std::string expected;
    Prepare prepare = nullptr;  // funds the wallet when not given
  } rows[] = {
      {"an operation off a gateway", Object{{"action", testing::owner_action(exit)}}, "missing",
       [](Node& n) { n.settings.staking_gateway = false; }},
      {"an operation with other members", Object{{"action", Object{}}, {"x", 1}}, "unexpected fields"},
      {"an operation of kind bind", Object{{"action", unsigned_action(with(join, "kind", "bind"))}}, "action"},
      {"an operation of kind redeem", Object{{"action", unsigned_action(redeem)}}, "action"},
      {"an operation without a kind", Object{{"action", Object{{"payment", "x"}}}}, "action"},
      {"an operation with a grant", Object{{"action", Object{{"data", join}, {"grant", "x"}}}}, "action"},
      {"an operation the ledger refuses", Object{{"action", testing::owner_action(exit)}}, "not staked"},
      {"staking off a gateway", Object{{"staking", "resolve"}, {"tag", tag}}, "unavailable",
       [](Node& n) { n.settings.staking_gateway = false; }},
      {"staking before staking", Object{{"staking", "resolve"}, {"tag", tag}}, "unavailable",
       [](Node& n) { n.state.protocol = protocol::Generation::v9; }},
      {"a staking that is no text", Object{{"staking", 1}}, "invalid"},
      {"an unknown staking", Object{{"staking", "Pair"}}, "action"},
      {"resolve with other members", Object{{"staking", "resolve"}, {"tag", tag}, {"x", 1}}, "unexpected fields"},
      {"resolve a tag that is no text", Object{{"staking", "resolve"}, {"tag", 1}}, "invalid"},
      {"resolve a malformed tag", Object{{"staking", "resolve"}, {"tag", "ab"}}, "identifier"},
      {"resolve an unknown tag", Object{{"staking", "resolve"}, {"tag", hex_id('d')}}, "unpaired"},
      {"pair without a MAC", Object{{"staking", "pair"}, {"tag", tag}, {"action", action}}, "unexpected fields"},
      {"pair an unknown tag", with(pair(action), "tag", hex_id('d')), "unpaired"},
      {"pair a MAC that is no text", pair(action, 5), "invalid"},
      {"pair a malformed MAC", pair(action, "ab"), "identifier"},
      {"pair another validator", pair(unsigned_action(with(join, "validator", key_text(testing::other_identity(1))))),
       "unpaired"},
      {"pair another previous owner", pair(unsigned_action(with(join, "previous", key_text(wallet)))), "unpaired"},
      {"pair another kind", pair(unsigned_action(with(join, "kind", "exit"))), "unpaired"},
      {"pair an action the owner check refuses", pair(unsigned_action(with(join, "nonce", 3))), "nonce"},
      {"pair with the validator's queue full", pair(action), "unpaired",
       [&](Node& n) {
         // Funded first, because this `prepare` replaces the default. With capacity 0 the link
         // cannot be queued for the validator, and the client gets the same word as for an unknown
         // tag.
         rich(n);
         gateway.hub.member(peer).capacity = 0;
       }},
      {"serial with other members", Object{{"staking", "serial"}, {"code", code}, {"x", 1}}, "unexpected fields"},
      {"serial off a distributor", Object{{"staking", "serial"}, {"code", code}}, "unavailable",
       [](Node& n) { n.settings.wallet_codes = false; }},
      {"serial of a code that is no text", Object{{"staking", "serial"}, {"code", 5}}, "invalid"},
      {"serial of an upper-case code", Object{{"staking", "serial"}, {"code", upper}}, "invalid"},
      {"serial of 47 characters", Object{{"staking", "serial"}, {"code", code.substr(1)}}, "invalid"},
      {"serial of 49 characters", Object{{"staking", "serial"}, {"code", code + "0"}}, "invalid"},
      {"serial of a code never issued", Object{{"staking", "serial"}, {"code", std::string(48, '0')}}, "invalid"},
      {"serial", Object{{"staking", "serial"}, {"code", code}}, "ok"},
      {"redeem with other members", with(redeeming(redeem), "x", 1), "unexpected fields"},
      {"redeem under another kind", redeeming(with(redeem, "kind", "exit")), "serial"},
      {"redeem another serial", redeeming(with(redeem, "serial", hex_id('a'))), "serial"},
      {"redeem that the owner check refuses", redeeming(with(redeem, "nonce", 2)), "nonce"},
      {"redeem from a reserve below a grant", redeeming(redeem), "exhausted",
       [](Node& n) { n.state.reserve = staking::voucher_grant - 1; }},
      {"submit with other members", Object{{"staking", "submit"}, {"action", Object{}}, {"x", 1}}, "unexpected fields"},
      {"submit a join", Object{{"staking", "submit"}, {"action", action}}, "action"},
      {"submit an exit the ledger refuses", Object{{"staking", "submit"}, {"action", testing::owner_action(exit)}},
       "not staked"},
  };
  for (const auto& row : rows) {
    node.state = original;
    node.settings = settings;
    // The queue capacity belongs to the hub, outside the saved state and settings, so it has to be
    // put back separately after the row that sets it to 0.
    gateway.hub.member(peer).capacity = 100;
    (row.prepare ? row.prepare : rich)(node);
    const Result<Value> answer = node.submit(row.request);
    EXPECT_EQ(outcome(answer), row.expected) << row.name;
    if (!answer.ok()) {
      // Checked for each refusal, whether or not the request held the code: the text of an error
      // must not repeat a wallet code.
      EXPECT_EQ(answer.error().render().find(code), std::string::npos) << row.name;
    }
  }
  // The pool is not restored between rows, so finding it empty here covers the whole table, the
  // successful `serial` request included.
  EXPECT_TRUE(node.pool.empty()) << "a failed request changes nothing";

  // A pairing that goes out: the link to the validator, the wallet told what to await.
  node.state = original;
  node.settings = settings;
  fund(node.state, 10 * stake);
  (void)gateway.hub.take(peer);
  const Value mac = hex_id('9');
  // The wallet awaits a digest of the unsigned data `join`, not of the signed action. The same tag
  // was refused in several rows above and still pairs, so those refusals did not use up the offer.
  EXPECT_EQ(*node.submit(pair(action)), Value(Object{{"waiting", digest("link-owner", Value(join))}}));
  // The peer's queue was emptied just before the request, so the single delivery counted here
  // comes from this pairing.
  const std::vector<Delivery> sent = gateway.hub.take(peer);
  ASSERT_EQ(sent.size(), 1u);
  // The validator gets the signed action and the MAC unchanged, without the tag.
  EXPECT_EQ(sent[0].second, Value(Object{{"link", Object{{"action", action}, {"mac", mac}}}}));
}

}  // namespace
}  // namespace veloran::replica
