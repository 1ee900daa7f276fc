// The private API in-process: routes, write limits, parking and its deadlines, on a node
// of the replica tests' network driven by a simulated clock.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/requests.h"
#include "crypto/base64.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "light/light.h"
#include "protocol/generation.h"
#include "replica/fixture.h"
#include "wire/frame.h"

namespace veloran::api {
namespace {

using json::Object;
using json::Value;
using protocol::Generation;
using replica::Node;
using replica::testing::Single;

using testing::Asked;
using testing::ask;
using testing::call;
using testing::error_body;

// The bytes a wallet posts for a binary transfer or a claim: the decoded "payment".
std::string body_of(const Value& operation) {
  return crypto::un64_any(*operation.find("payment")->as_string()).value();
}

// Accounts granted by the three blocks of funded(), in order.
constexpr std::size_t payers[] = {50, 52, 54};
// Differs from the payers' accounts, so a transfer in these tests does not pay its own sender.
constexpr std::size_t payee = 60;

// Heights 1 to 3 grant the payers; the state after them.
const std::vector<Value>& funding_records(protocol::State* after = nullptr) {
  // Both statics are built once and shared by the tests in this program. The state has to come
  // first, because building the records fills it through the pointer.
  static protocol::State state;
  static const std::vector<Value> records = replica::testing::chain_of(
      {replica::testing::claim(payers[0]), replica::testing::claim(payers[1]), replica::testing::claim(payers[2])},
      &state);
  // The caller gets a copy, so whatever a test does with it leaves the shared state unchanged.
  if (after != nullptr) *after = state;
  return records;
}

void funded(Single& single) {
  for (const Value& record : funding_records()) replica::testing::commit(*single.node, record);
}

// The founder who leads the first round after the grants.
std::size_t funded_leader() {
  // The leader depends on the state after the grants, so it is worked out from the shared records
  // before a node exists; a test can then create its node as that founder.
  protocol::State after;
  funding_records(&after);
  return replica::testing::leading_founder(after);
}

// The first transfer of payer `i`.
Value payment(std::size_t i) { return replica::testing::transfer(payers[i], payee, 1000, 1); }

// Certifies the action on top of the node's current state, one time unit later, and commits it.
// Each call adds one block, so after funded() the first one lands at height 4.
void commit_action(Single& single, const Value& action) {
  Node& node = *single.node;
  replica::testing::commit(node, replica::testing::certified(node.state, action, node.state.time + 1));
}

// A word in the table keeps its text and gets its own status; an unlisted one becomes 400
// "invalid", which hides the internal name from the client. Matching is exact: "Busy" is not
// "busy".
TEST(ApiFailure, WordsToStatus) {
  const struct {
    std::string word;
    std::uint16_t status;
    std::string reported;
  } rows[] = {
      {"busy", 503, "busy"},       {"unavailable", 503, "unavailable"}, {"missing", 404, "missing"},
      {"limited", 429, "limited"}, {"nonce", 409, "nonce"},             {"reserve quorum", 409, "reserve quorum"},
      {"min validators", 409, "min validators"},                        {"unpaired", 409, "unpaired"},
      {"integer", 400, "invalid"}, {"size", 400, "invalid"},           {"oversize", 400, "invalid"},
      {"Busy", 400, "invalid"},    {"", 400, "invalid"},
  };
  for (const auto& row : rows) {
    const http::Response response = failure(row.word);
    EXPECT_EQ(response.status, row.status) << row.word;
    EXPECT_EQ(response.kind, http::Kind::json) << row.word;
    EXPECT_EQ(response.body, error_body(row.reported)) << row.word;
  }
  // The body is canonical JSON: members are sorted by name and characters outside ASCII are
  // escaped.
  EXPECT_EQ(ok(Object{{"b", 1}, {"a", "é"}}).body, R"({"a":"\u00e9","b":1})");
}

TEST(ApiRead, Routes) {
  Single single;
  Node& node = *single.node;
  // Three blocks make height 4 the first missing one. A block number that is well formed but not
  // held is "missing", as 0 and 4 are, whereas a leading zero, 13 digits or no digits at all are
  // "invalid".
  funded(single);
  Api api;
  const std::string record = canonical(node.record(1).value());
  const std::string light_head = canonical(node.index.light.get(node.state, {"head", node.state.tip}).value());
  const struct {
    std::string path;
    std::uint16_t status;
    std::string body;
  } rows[] = {
      {"/node/v1/health", 204, ""},
      {"/node/v1/genesis", 200, canonical(replica::testing::genesis())},
      {"/node/v1/status", 200, canonical(node.status().value())},
      {"/api/blocks/1", 200, record},
      {"/api/light/record/1", 200, record},
      {"/node/v1/blocks/1", 200, record},
      {"/api/light/head/" + node.state.tip, 200, light_head},
      {"/api/blocks/4", 404, error_body("missing")},
      {"/api/blocks/0", 404, error_body("missing")},
      {"/api/blocks/01", 400, error_body("invalid")},
      {"/api/blocks/1234567890123", 400, error_body("invalid")},
      {"/api/blocks/", 400, error_body("invalid")},
      {"/api/blocks/1/", 404, error_body("missing")},
      {"/api/network/", 404, error_body("missing")},
      {"api/network", 404, error_body("missing")},
      {"/", 404, error_body("missing")},
      {"", 404, error_body("missing")},
      {"/node/v1/health/", 404, error_body("missing")},
      {"/node/v2/health", 404, error_body("missing")},
      {"/api/light/head/" + std::string(128, 'a'), 409, error_body("stale")},
      {"/api/light/nothing", 404, error_body("missing")},
  };
  for (const auto& row : rows) {
    // Frames are requested for each row, so that the JSON replies come from the node's generation
    // and not from the request.
    const std::optional<http::Response> reply = call(api, node, ask(row.path, std::nullopt, "local", true));
    ASSERT_TRUE(reply) << row.path;
    EXPECT_EQ(reply->status, row.status) << row.path;
    EXPECT_EQ(reply->kind, http::Kind::json) << row.path << ": no frames before \"ZT-mesh-v9\"";
    EXPECT_EQ(reply->body, row.body) << row.path;
  }
  // Compared as a whole, so a member added to this reply or dropped from it fails the test.
  const std::optional<http::Response> network = call(api, node, ask("/api/network"));
  ASSERT_TRUE(network);
  EXPECT_EQ(network->body, canonical(Object{{"chain", replica::testing::chain()},
                                            {"compact", false},
                                            {"config", replica::testing::genesis()},
                                            {"height", 3},
                                            {"local_only", true},
                                            {"tip", node.state.tip},
                                            {"wallet_codes", false}}));
  EXPECT_TRUE(api.waiting.empty());
  EXPECT_FALSE(node.api_limits.window) << "reads are not counted";
}

TEST(ApiRead, RecordFramesOnlyUnderApiFromZtMeshV9) {
  const std::vector<Value> records = replica::testing::upgrades(8);
  Single v8;
  Single v10;
  for (std::size_t h = 0; h < records.size(); ++h) {
    // Both nodes follow the same chain, but the first stops after 6 of the 8 records and so stays
    // on an older generation. The rows can then compare one record across generations.
    if (h < 6) replica::testing::commit(*v8.node, records[h]);
    replica::testing::commit(*v10.node, records[h]);
  }
  ASSERT_EQ(v8.node->state.protocol, Generation::v8);
  ASSERT_EQ(v10.node->state.protocol, Generation::v10);
  Api api;
  // Packed independently of the API, so the rows check the served bytes against the codec itself.
  const std::string frame = wire::pack("ZT8R", records[0], 4294967295).value();
  const struct {
    std::string name;
    Single& single;
    std::string path;
    bool binary;
    http::Kind kind;
    std::string body;
  } rows[] = {
      {"api blocks on v10", v10, "/api/blocks/1", true, http::Kind::binary, frame},
      {"light record on v10", v10, "/api/light/record/1", true, http::Kind::binary, frame},
      {"node blocks on v10", v10, "/node/v1/blocks/1", true, http::Kind::json, canonical(records[0])},
      {"not asked for frames", v10, "/api/blocks/1", false, http::Kind::json, canonical(records[0])},
      {"api blocks on v8", v8, "/api/blocks/1", true, http::Kind::json, canonical(records[0])},
  };
  for (const auto& row : rows) {
    const std::optional<http::Response> reply = call(api, *row.single.node, ask(row.path, std::nullopt, "local", row.binary));
    ASSERT_TRUE(reply) << row.name;
    EXPECT_EQ(reply->status, 200) << row.name;
    EXPECT_EQ(reply->kind, row.kind) << row.name;
    EXPECT_EQ(reply->body, row.body) << row.name;
  }
  // Transfers on batch generations count in a class of their own.
  ASSERT_FALSE(call(api, *v8.node, ask("/api/transfer", "x")) == std::nullopt);
  ASSERT_FALSE(call(api, *v8.node, ask("/api/claim", "x")) == std::nullopt);
  // Both one-byte bodies are answered at once but still counted: the transfer in class 0, the
  // claim in class 1.
  EXPECT_EQ(v8.node->api_limits.counts, (std::array<std::uint32_t, 2>{1, 1}));
}

// The clock is simulated and moves only through advance, so the whole first part of this test
// falls at a single instant of one window.
TEST(ApiWrite, LimitsPerRequesterAndClassInSixtySecondWindows) {
  Single single;
  Node& node = *single.node;
  Api api;
  const auto write = [&](const std::string& client) {
    return call(api, node, ask("/api/elsewhere", "{}", client)).value();
  };
  for (int i = 0; i < 24; ++i) ASSERT_EQ(write("a").body, error_body("missing")) << "an unknown write still counts";
  EXPECT_EQ(write("a").body, error_body("limited")) << "the 25th write of one requester";
  EXPECT_EQ(write("a").status, 429);
  // Fourteen more requesters with 24 writes each add 336 to the first 24, which reaches the shared
  // limit of 360 while each of them stays within its own limit.
  for (int c = 0; c < 14; ++c) {
    for (int i = 0; i < 24; ++i) ASSERT_EQ(write("c" + std::to_string(c)).status, 404);
  }
  // The two refused writes of "a" are not in this sum: a limited write uses up nothing.
  EXPECT_EQ(node.api_limits.counts[1], 360u);
  EXPECT_EQ(write("fresh").body, error_body("limited")) << "the 361st write of all requesters";
  EXPECT_EQ(write("a").status, 429) << "not a transfer before \"ZT-mesh-v8\": the same class";
  // Requester "b" has written nothing so far, and a transfer is refused all the same, because on
  // this generation it shares the class that is already full.
  EXPECT_EQ(call(api, node, ask("/api/transfer", "x", "b")).value().body, error_body("limited"));
  // The window runs from its first write: 59 s is still inside, and one more second reaches 60 and
  // opens the next.
  single.time.advance(std::chrono::seconds(59));
  EXPECT_EQ(write("b").status, 429) << "59 s into the window";
  single.time.advance(std::chrono::seconds(1));
  EXPECT_EQ(write("a").status, 404) << "the first write 60 s on opens a new window";
  EXPECT_EQ(node.api_limits.counts[1], 1u);
  // The new window starts with empty books, so only "a" is known in it.
  EXPECT_EQ(node.api_limits.clients.size(), 1u);
  // The path does not exist, but what matters is that the status is 404 and not 429.
  EXPECT_EQ(call(api, node, ask("/api/status")).value().status, 404) << "reads are never limited";
}

TEST(ApiWrite, PaymentAndClaimBodiesHaveFixedSizes) {
  // The last argument gives the node the funding key. Without it a claim could be refused as
  // "unavailable", and the claim rows would not show the size check.
  Single single(0, replica::testing::test_settings(), true);
  Node& node = *single.node;
  Api api;
  const struct {
    std::string path;
    std::size_t size;
  } rows[] = {{"/api/transfer", payment_size - 1}, {"/api/transfer", payment_size + 1}, {"/api/transfer", claim_size},
              {"/api/claim", claim_size - 1},      {"/api/claim", claim_size + 1},      {"/api/claim", payment_size},
              {"/api/transfer", 0}};
  // The sizes are one byte short, one byte long, the size of the other kind, and zero. Each row
  // has a requester of its own, named after its size.
  for (const auto& row : rows) {
    const http::Response reply = call(api, node, ask(row.path, std::string(row.size, 'x'), std::to_string(row.size))).value();
    EXPECT_EQ(reply.status, 400) << row.path << " " << row.size;
    EXPECT_EQ(reply.body, error_body("invalid")) << row.path << " " << row.size;
  }
  EXPECT_TRUE(node.pool.empty());
}

TEST(ApiWrite, PaymentHeldInABlockAnswersAtOnce) {
  Single single;
  Node& node = *single.node;
  funded(single);
  // The transfer is committed before the wallet posts it, as when a wallet repeats a request whose
  // answer it lost. The three grants put it at height 4.
  const Value held = payment(1);
  commit_action(single, held);
  Api api;
  const http::Response reply = call(api, node, ask("/api/transfer", body_of(held))).value();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"height":4})");
  EXPECT_TRUE(node.pool.empty()) << "the pool is not asked";
}

TEST(ApiPark, PaymentAnsweredByItsBlockOrBusyAfterSeventySeconds) {
  Single single;
  Node& node = *single.node;
  funded(single);
  Api api;
  std::vector<Receiver<http::Response>> parked;
  const Value first = payment(1);
  const Value second = payment(2);
  // The two transfers come from different payers, so each is the first of its account and both can
  // wait in the pool together.
  ASSERT_FALSE(call(api, node, ask("/api/transfer", body_of(first)), &parked));
  ASSERT_FALSE(call(api, node, ask("/api/transfer", body_of(second)), &parked));
  ASSERT_EQ(api.waiting.size(), 2u);
  EXPECT_EQ(node.pool.size(), 2u);
  // An empty retry means that the pool took the payment and the entry now waits just for its
  // block.
  EXPECT_FALSE(api.waiting[0].retry);
  ASSERT_TRUE(api.flush(node).ok());
  EXPECT_EQ(parked[0].size() + parked[1].size(), 0u) << "nothing settled yet";

  // The block is committed without a tick, so the flush has to find the payment in the ledger by
  // itself.
  commit_action(single, first);
  ASSERT_TRUE(api.flush(node).ok());
  EXPECT_EQ(parked[0].try_receive().value().body, R"({"height":4})");
  EXPECT_EQ(api.waiting.size(), 1u);
  // The clock has stood still since the requests were parked. 69 s therefore leaves one second to
  // go, and the next step lands exactly on 70, which already counts as expired.
  single.time.advance(std::chrono::seconds(69));
  ASSERT_TRUE(api.flush(node).ok());
  EXPECT_EQ(parked[1].size(), 0u) << "69 s: still waiting";
  single.time.advance(std::chrono::seconds(1));
  ASSERT_TRUE(api.flush(node).ok());
  const http::Response late = parked[1].try_receive().value();
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, error_body("busy"));
  EXPECT_TRUE(api.waiting.empty());
  // A further flush after both entries have left must send nothing more.
  ASSERT_TRUE(api.flush(node).ok());
  EXPECT_EQ(parked[0].size() + parked[1].size(), 0u) << "never answered twice";
}

TEST(ApiPark, TimeoutPhaseAnswersPaymentsQueuedButClaimsWait) {
  // The node is created as the founder who leads the first round after the grants; otherwise it
  // would not be the one to propose the block checked below.
  Single single(funded_leader(), replica::testing::test_settings(), true);
  Node& node = *single.node;
  funded(single);
  Api api;
  std::vector<Receiver<http::Response>> parked;
  ASSERT_FALSE(call(api, node, ask("/api/transfer", body_of(payment(1))), &parked));
  ASSERT_FALSE(call(api, node, ask("/api/claim", body_of(replica::testing::claim(replica::testing::other_owner(1)))),
                    &parked));
  ASSERT_EQ(api.waiting.size(), 2u);
  ASSERT_EQ(node.pool.size(), 2u);
  // The transfer was pooled first, so index 1 is the claim.
  const json::Value& pooled_claim = node.pool.at_index(1).second;
  EXPECT_TRUE(pooled_claim.find("reward") != nullptr) << "the funding key's reward rides with the claim";

  // The round starts at the first step, where this leader proposes the first pooled
  // operation, and times out after 2 s without the others.
  ASSERT_TRUE(node.tick().ok());
  ASSERT_NE(node.consensus.pending_block(), nullptr);
  const std::string payments = "/api/light/payment/" + node.state.tip + "/";
  const http::Response proposed = call(api, node, ask(payments + api.waiting[0].id)).value();
  // The proposed block takes one operation, the transfer. The claim is still pooled, and its
  // answer leaves "proposed" out instead of setting it to false.
  EXPECT_EQ(*loads(proposed.body, 1000).value().find("proposed"), Value(true)) << proposed.body;
  const http::Response unproposed = call(api, node, ask(payments + api.waiting[1].id)).value();
  EXPECT_EQ(loads(unproposed.body, 1000).value().find("proposed"), nullptr) << unproposed.body;
  // Three seconds pass the 2 s timeout of the round with a second to spare; the tick is what makes
  // the consensus notice it.
  single.time.advance(std::chrono::seconds(3));
  ASSERT_TRUE(node.tick().ok());
  ASSERT_EQ(node.consensus.phase(), "timeout");
  ASSERT_TRUE(api.flush(node).ok());
  // Height 0 stands for no block yet: the transfer stays pooled, but the client need not wait
  // through further rounds.
  EXPECT_EQ(parked[0].try_receive().value().body, R"({"height":0,"queued":true})");
  EXPECT_EQ(parked[1].size(), 0u) << "a claim waits for its block";
  ASSERT_EQ(api.waiting.size(), 1u);
  EXPECT_TRUE(api.waiting[0].claim);
}

TEST(ApiPark, BusyPoolRetriedOncePerLedgerHeight) {
  Single single;
  Node& node = *single.node;
  funded(single);
  // The test works through three flushes: one at the height of the first attempt, one at a new
  // height with the pool still full, and one at a new height with room.
  Api api;
  // A full pool, stood in for by placeholders the pool never stores.
  for (int i = 0; i < 32; ++i) node.pool.insert_or_assign("placeholder" + std::to_string(i), Value(Object{}));
  std::vector<Receiver<http::Response>> parked;
  const Value waiting = payment(1);
  ASSERT_FALSE(call(api, node, ask("/api/transfer", body_of(waiting)), &parked));
  ASSERT_EQ(api.waiting.size(), 1u);
  ASSERT_TRUE(api.waiting[0].retry);
  // `attempt` holds the ledger height of the last try, here the 3 that the grants left behind.
  EXPECT_EQ(api.waiting[0].attempt, 3u);
  // Room in the pool is not enough: the flush compares the height with `attempt` and leaves the
  // entry alone while both are 3.
  node.pool.clear();
  ASSERT_TRUE(api.flush(node).ok());
  EXPECT_TRUE(api.waiting[0].retry) << "no second attempt at the same height";
  EXPECT_TRUE(node.pool.empty());

  // The blocks that raise the height carry other payers' transfers, so the waiting one remains
  // valid as its account's first. The pool was emptied above and is filled again to make this
  // attempt fail too.
  commit_action(single, payment(0));
  for (int i = 0; i < 32; ++i) node.pool.insert_or_assign("placeholder" + std::to_string(i), Value(Object{}));
  ASSERT_TRUE(api.flush(node).ok());
  EXPECT_EQ(api.waiting[0].attempt, 4u) << "a new height, still busy";
  node.pool.clear();
  // This block makes height 5, which differs from the 4 of the last attempt, and now the pool has
  // room.
  commit_action(single, payment(2));
  ASSERT_TRUE(api.flush(node).ok());
  EXPECT_FALSE(api.waiting[0].retry) << "pooled at the next height";
  EXPECT_EQ(node.pool.size(), 1u);
  EXPECT_EQ(parked[0].size(), 0u);
  // The commits did not move the simulated clock, so a single step of payment_wait reaches the
  // deadline set when the request was parked.
  single.time.advance(payment_wait);
  ASSERT_TRUE(api.flush(node).ok());
  EXPECT_EQ(parked[0].try_receive().value().body, error_body("busy"));
}

TEST(ApiPark, FailedRetryIsAnsweredOnce) {
  Single single;
  Node& node = *single.node;
  Api api;
  Asked asked = ask("/api/transfer", "x");
  // The entry is built by hand: its last attempt is given as height 7, which is not the height of
  // this fresh node, so the flush tries again. The payment text "!" is not base64, which makes
  // that attempt fail.
  api.waiting.push_back(Waiting{std::move(asked.request), std::string(128, 'e'),
                                single.time.clock().instant() + payment_wait, 7, Value(Object{{"payment", "!"}}), false});
  ASSERT_TRUE(api.flush(node).ok());
  const http::Response reply = asked.reply.try_receive().value();
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(api.waiting.empty()) << "dropped by the sweep";
  // The retry sends the failure and the sweep then removes the entry; were it kept, its deadline
  // could produce a second answer.
  EXPECT_FALSE(asked.reply.try_receive()) << "no second reply";
}

TEST(ApiPark, ParkingCaps) {
  // Fills the list directly with entries that cannot expire, payments first and then claims. The
  // receivers are handed to the caller, which keeps them for as long as the entries exist.
  const auto fill = [](Api& api, std::size_t payments, std::size_t claims, std::vector<Receiver<http::Response>>& kept) {
    for (std::size_t i = 0; i < payments + claims; ++i) {
      Asked asked = ask("/api/transfer", "x");
      kept.push_back(std::move(asked.reply));
      api.waiting.push_back(Waiting{std::move(asked.request), std::to_string(i), Instant::max(), 0, std::nullopt,
                                    i >= payments});
    }
  };
  // Both bodies have the right size but no valid content, so a request that passes the caps is
  // still refused at once. Each row therefore gets a reply, and the cap shows as "busy".
  const std::string claim_body(claim_size, 'c');  // refused "unavailable" when let through
  const std::string payment_body(payment_size, 'p');  // refused as no transfer when let through
  Single early;
  // Six records bring a node to a generation with batches, while the other one stays at its start.
  std::vector<Value> records = replica::testing::upgrades(6);
  Single batches;
  for (const Value& record : records) replica::testing::commit(*batches.node, record);
  // Before batches, payments and claims share one cap of 24, so 20 + 4 is full and 19 + 4 is not.
  // With batches there are 128 places for payments and 24 for claims, and 136 in all: 120 + 16 is
  // full although neither kind has reached its own cap.
  const struct {
    std::string name;
    Single& single;
    std::size_t payments, claims;
    std::string path;
    bool busy;
  } rows[] = {
      {"24 parked before batches", early, 20, 4, "/api/transfer", true},
      {"23 parked before batches", early, 19, 4, "/api/claim", false},
      {"128 payments", batches, 128, 0, "/api/transfer", true},
      {"127 payments", batches, 127, 0, "/api/transfer", false},
      {"claims beside 128 payments", batches, 128, 0, "/api/claim", false},
      {"24 claims", batches, 0, 24, "/api/claim", true},
      {"136 in all", batches, 120, 16, "/api/transfer", true},
      {"136 in all, a claim", batches, 120, 16, "/api/claim", true},
  };
  for (const auto& row : rows) {
    Api api;
    std::vector<Receiver<http::Response>> kept;
    fill(api, row.payments, row.claims, kept);
    const std::string& body = row.path == "/api/claim" ? claim_body : payment_body;
    const std::optional<http::Response> reply = call(api, *row.single.node, ask(row.path, body, row.name));
    ASSERT_TRUE(reply) << row.name;
    EXPECT_EQ(reply->body == error_body("busy"), row.busy) << row.name << ": " << reply->body;
    // Whether refused by a cap or by its content, the request must not have been parked.
    EXPECT_EQ(api.waiting.size(), row.payments + row.claims) << row.name;
  }
}

TEST(ApiWrite, ClaimsNeedTheFundingKeyAndAValidSignature) {
  Single unfunded;
  Single funded(0, replica::testing::test_settings(), true);
  Api api;
  std::vector<Receiver<http::Response>> parked;
  // The same valid claim goes to both nodes, so the funding key is the sole difference between the
  // first answer and the last.
  const std::string body = body_of(replica::testing::claim(replica::testing::other_owner(2)));
  EXPECT_EQ(call(api, *unfunded.node, ask("/api/claim", body)).value().body, error_body("unavailable"));
  std::string forged = body;
  // Flipping one bit of the last byte keeps the size right, so the refusal comes from the content
  // and not from the length check.
  forged[forged.size() - 1] ^= 1;
  const http::Response refused = call(api, *funded.node, ask("/api/claim", forged)).value();
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(funded.node->pool.empty());
  // The unaltered body is then accepted by the same node, which shows that the refused copy left
  // nothing behind that blocks it.
  EXPECT_FALSE(call(api, *funded.node, ask("/api/claim", body), &parked));
  EXPECT_EQ(funded.node->pool.size(), 1u);
  ASSERT_EQ(api.waiting.size(), 1u);
  EXPECT_TRUE(api.waiting[0].claim);
}

}  // namespace
}  // namespace veloran::api
