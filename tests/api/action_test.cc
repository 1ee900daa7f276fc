// Client requests through the private API: the action route's checks, and a pairing
// action parked until its link reaches the gateway's pool, or answered "unpaired".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/requests.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "replica/staking.h"
#include "replica/staking_fixture.h"
#include "support/keys.h"
#include "support/temp_dir.h"

namespace veloran::api {
namespace {

using json::Object;
using json::Value;
using replica::Node;
namespace fixture = replica::testing;

using testing::Asked;
using testing::error_body;

testing::Asked action(std::string body) { return testing::ask("/node/v1/action", std::move(body), "wallet"); }

// Handles the action; its reply, or nothing while it is parked (its channel then kept).
std::optional<http::Response> act(Api& api, Node& node, const Value& request,
                                  std::vector<Receiver<http::Response>>* parked = nullptr) {
  return testing::call(api, node, action(canonical(request)), parked);
}

const std::string& own(const Node& node) { return node.profile.identity->address(); }

// Ticks the nodes in the order given, then moves the shared clock by 100 ms, so a count of 3 is
// 300 ms of simulated time. A failed ASSERT here leaves this helper but not the test that called
// it.
void pass(std::vector<Node*> nodes, SimulatedClock& time, int count = 1) {
  for (int i = 0; i < count; ++i) {
    for (Node* node : nodes) ASSERT_TRUE(node->tick().ok());
    time.advance(std::chrono::milliseconds(100));
  }
}

TEST(ApiAction, BodyChecksBeforeTheNode) {
  fixture::Single single;
  Node& node = *single.node;
  Api api;
  // Sends the text as it stands, since act() goes through canonical() and could not produce
  // malformed JSON or a duplicate key. The reply has to be there as soon as handle returns.
  const auto raw = [&](std::string body) {
    Asked asked = action(std::move(body));
    EXPECT_TRUE(api.handle(node, std::move(asked.request)).ok());
    return asked.reply.try_receive().value();
  };
  const struct {
    std::string name;
    std::string body;
    std::uint16_t status;
    std::string reply;
  } rows[] = {
      {"over 300000 bytes", std::string(300001, ' '), 400, error_body("invalid")},
      {"not JSON", "{", 400, error_body("invalid")},
      {"a duplicate key", R"({"action":1,"action":2})", 400, error_body("invalid")},
      {"a fraction", R"({"action":1.5})", 400, error_body("invalid")},
      {"plain operation on a node that is no gateway", R"({"action":{}})", 404, error_body("missing")},
      {"staking on a node that is no gateway", R"({"staking":"resolve","tag":"x"})", 503, error_body("unavailable")},
  };
  for (const auto& row : rows) {
    const http::Response reply = raw(row.body);
    EXPECT_EQ(reply.status, row.status) << row.name;
    EXPECT_EQ(reply.body, row.reply) << row.name;
  }
  // At 300000 bytes the body is read (and here refused by the node).
  std::string padded = R"({"action":{}})";
  // The spaces go in after the opening brace, where JSON allows them: 299987 of them and the 13
  // characters of the body make exactly 300000. "missing" instead of "invalid" shows that the text
  // was parsed.
  padded.insert(1, std::string(300000 - padded.size(), ' '));
  EXPECT_EQ(raw(padded).body, error_body("missing"));

  for (int i = 0; i < 16; ++i) {
    // The placeholders take up the link slots directly, without a pairing each. Their deadline is
    // Instant::max(), so none can expire.
    Asked placeholder = action("{}");
    api.links.push_back(WaitingLink{std::move(placeholder.request), std::to_string(i), Instant::max(), 0});
  }
  // This node is no gateway, yet the answer is "busy" and not "unavailable": the cap on parked
  // links is what a pairing meets first.
  EXPECT_EQ(act(api, node, Object{{"staking", "pair"}}).value().body, error_body("busy")) << "16 links parked";
  EXPECT_EQ(act(api, node, Object{{"staking", "resolve"}}).value().body, error_body("unavailable"))
      << "only pairing waits for a link";
}

TEST(ApiAction, PairingAnsweredQueuedOnceTheLinkIsPooledOrUnpairedAfterTwelveSeconds) {
  veloran::testing::TempDir root;
  SimulatedClock time{fixture::genesis_time + 100};
  fixture::Hub hub;
  std::optional<Node> gateway_node = fixture::staked_node(root.file("gateway"), fixture::founder_owner(0),
                                                          fixture::founder_identity(0), true,
                                                          fixture::gateway_settings(), time.clock(), hub);
  std::optional<Node> validator_node = fixture::staked_node(root.file("validator"), fixture::other_owner(0),
                                                            fixture::other_identity(0), false,
                                                            fixture::test_settings(), time.clock(), hub);
  Node& gateway = *gateway_node;
  Node& validator = *validator_node;
  Api api;
  ::testing::internal::CaptureStdout();  // commit lines

  // The wallet redeems a voucher for its stake, through the API.
  std::FILE* out = std::tmpfile();
  // The voucher code is printed to a temporary file and read back from there, because the wallet's
  // requests below need its text.
  ASSERT_TRUE(replica::staking::issue_codes(gateway.profile.dir, fixture::chain(), 1, out).ok());
  const std::vector<std::string> vouchers = fixture::issued_codes(out);
  std::fclose(out);
  ASSERT_EQ(vouchers.size(), 1u);
  const http::Response serial = act(api, gateway, Object{{"staking", "serial"}, {"code", vouchers[0]}}).value();
  ASSERT_EQ(serial.status, 200) << serial.body;
  Object redeem_data = fixture::wallet_data("redeem", 1);
  // The signed action holds a digest over the chain and the voucher, while the code itself travels
  // beside it in the request.
  redeem_data.set("serial", digest("testnet-voucher", json::Array{fixture::chain(), vouchers[0]}));
  const Value redeem = Object{{"staking", "redeem"}, {"code", vouchers[0]}, {"action", fixture::owner_action(redeem_data)}};
  EXPECT_EQ(act(api, gateway, redeem).value().body, R"({"queued":true})");
  // The same request is refused a second time although no block holds the redemption yet: being
  // queued is enough to claim the voucher.
  EXPECT_EQ(act(api, gateway, redeem).value().body, error_body("claimed"));
  // The gateway's own pending operation is certified and then committed on both nodes, so that
  // they share one ledger before pairing starts.
  const Value record = fixture::certified(gateway.state, *gateway.operation(), gateway.state.time + 1);
  fixture::commit(gateway, record);
  fixture::commit(validator, record);

  pass({&gateway, &validator}, time, 3);
  Result<std::optional<crypto::Secret>> shown = validator.pairing_code(own(gateway));
  ASSERT_TRUE(shown.ok() && *shown);
  const std::string code((*shown)->view());
  pass({&gateway, &validator}, time);

  // The wallet names the code by its digest, and the pairing request below adds a MAC made from
  // the code, so neither request contains the code itself.
  const std::string tag = digest("pair", Value(code));
  const http::Response resolved = act(api, gateway, Object{{"staking", "resolve"}, {"tag", tag}}).value();
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  Object join = fixture::wallet_data("join", 2);
  join.set("validator", veloran::testing::key_text(fixture::other_identity(0)));
  join.set("amount", protocol::min_stake);
  const Value signed_join = fixture::owner_action(join);
  std::vector<Receiver<http::Response>> parked;
  // No immediate reply means that the request was parked; its receiver is kept in `parked` for the
  // checks that follow.
  EXPECT_FALSE(act(api, gateway,
                   Object{{"staking", "pair"}, {"tag", tag}, {"mac", fixture::link_mac(code, signed_join)},
                          {"action", signed_join}},
                   &parked));
  ASSERT_EQ(api.links.size(), 1u);
  // The link is identified by the digest of the join data before signing, so it has to be computed
  // from `join` and not from `signed_join`.
  EXPECT_EQ(api.links[0].link, digest("link-owner", Value(join)));
  EXPECT_EQ(api.links[0].scanned, gateway.state.height);
  // Neither node has ticked since the request was parked, so this flush has nothing to answer.
  ASSERT_TRUE(api.flush(gateway).ok());
  EXPECT_EQ(parked[0].size(), 0u) << "the link has not reached the validator yet";

  // A second parked link that nothing answers.
  Asked lost = action("{}");
  // The link text is 128 times "f", which matches no link made here, so this entry can only leave
  // by its deadline, 12 s from now.
  api.links.push_back(WaitingLink{std::move(lost.request), std::string(128, 'f'), time.clock().instant() + link_wait,
                                  gateway.state.height});
  pass({&validator, &gateway}, time, 2);
  ASSERT_TRUE(api.flush(gateway).ok());
  EXPECT_EQ(parked[0].try_receive().value().body, R"({"queued":true})");
  // The answered entry is gone and the lost one remains.
  ASSERT_EQ(api.links.size(), 1u);
  // The two passes above already used 200 ms. This step adds 11700 ms, which makes 11900, and the
  // 100 ms below reach exactly 12000: the deadline itself counts as expired.
  time.advance(link_wait - std::chrono::milliseconds(300));
  ASSERT_TRUE(api.flush(gateway).ok());
  EXPECT_EQ(lost.reply.size(), 0u) << "before its 12 s";
  time.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(api.flush(gateway).ok());
  const http::Response unpaired = lost.reply.try_receive().value();
  EXPECT_EQ(unpaired.status, 409);
  EXPECT_EQ(unpaired.body, error_body("unpaired"));
  EXPECT_TRUE(api.links.empty());
  (void)::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace veloran::api
