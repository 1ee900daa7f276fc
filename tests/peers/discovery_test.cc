// The introduction exchange against fake sessions: the addresses below are plain values
// handed to the exchange, never dialed or bound.
#include "peers/discovery/discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/base64.h"
#include "lib/message.h"
#include "support.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::peers::discovery {
namespace {

using platform::ipv4;
using veloran::testing::hex_id;
using veloran::testing::outcome;
using veloran::testing::test_key;

const std::string chain = testing::test_chain();
constexpr std::uint64_t now = 1'800'000'000;
const platform::Ipv4Endpoint introducer_seen{ipv4(203, 0, 114, 20), 40000};  // this node as the introducer sees it
// The port differs from the listening port 30444 on purpose: that difference is what marks an
// introduction as translated.
const platform::Ipv4Endpoint member_seen{ipv4(203, 0, 114, 30), 41000};

// This node is test_key(0); test_key(1) introduces; test_key(2) is another member.
struct Fixture {
  // The context keeps pointers to active and ignored and a callback that captures this, so a
  // Fixture must stay where it was built: a copy would go on using the first one's members. All
  // three public keys are entered because an offer is checked against the key stored for its
  // member.
  Fixture() {
    active = {own().address(), introducer().address(), member().address()};
    for (const crypto::Key* key : {&own(), &introducer(), &member()}) {
      discovery.public_keys[key->address()] = crypto::b64(key->public_key());
    }
    context.chain = chain;
    context.key = &own();
    context.active = &active;
    context.listen_port = 30444;
    context.introductions = true;
    context.ignored = &ignored;
    // Looks at the set when it is called, so a test connects or disconnects a member just by
    // changing sessions.
    context.has_session = [this](const std::string& peer) { return sessions.count(peer) != 0; };
  }
  static const crypto::Key& own() { return *test_key(0); }
  static const crypto::Key& introducer() { return *test_key(1); }
  static const crypto::Key& member() { return *test_key(2); }

  // A live session with a fixed local end. The closing 9 is the session's number, which
  // OtherStartsAnIntroduction expects back in introduce->introducer.
  SessionView session(const crypto::Key& peer, bool outbound, platform::Ipv4Endpoint remote) const {
    return {peer.address(), true, outbound, {ipv4(10, 0, 0, 5), 50000}, remote, 9};
  }

  // The state kept between calls: offers sent and received, the times of observed messages, and
  // recent attempts. Tests write to it directly to stand at a given step without playing the
  // earlier ones.
  Discovery discovery;
  Context context;
  std::set<std::string> active;
  std::vector<platform::Ipv4> ignored;
  std::set<std::string> sessions;
};

// Builds the offer by which signer asks to be introduced through via: seen is the endpoint the
// introducer observed, listen the port the member accepts on. The signature lies beside the body
// and covers the body alone, so an introducer can pass the whole value on and the receiver can
// still verify it.
json::Value offer(const crypto::Key& signer, const std::string& via, platform::Ipv4Endpoint seen, std::uint64_t stamp,
                  std::uint64_t listen = 30444) {
  const json::Value body = json::Object{{"chain", chain},          {"via", via},
                                        {"member", signer.address()}, {"host", platform::to_text(seen.ip)},
                                        {"port", seen.port},       {"listen", listen},
                                        {"stamp", stamp}};
  return json::Object{{"body", body}, {"signature", *signer.sign64(message("introduce/v1", body))}};
}

// The message itself is valid throughout, so the session alone causes the errors. A remote end
// must have both a public address and a port above 1023; the last case has a public address and
// fails by its port.
TEST(Discover, SessionMustBeLiveAndPublic) {
  Fixture f;
  const json::Value x = json::Object{{"observed", "203.0.114.20"}, {"port", 40000}};
  SessionView quiet = f.session(Fixture::introducer(), true, {ipv4(203, 0, 114, 1), 30444});
  quiet.live = false;
  EXPECT_EQ(outcome(handle(f.discovery, f.context, quiet, x, now)), "inactive");
  EXPECT_EQ(outcome(handle(f.discovery, f.context, f.session(Fixture::introducer(), true, {ipv4(192, 168, 1, 2), 30444}),
                           x, now)),
            "public peer");
  EXPECT_EQ(outcome(handle(f.discovery, f.context, f.session(Fixture::introducer(), true, {ipv4(203, 0, 114, 1), 1023}),
                           x, now)),
            "public peer");
}

TEST(Discover, ObservedAddressIsAnsweredWithASignedOffer) {
  Fixture f;
  const SessionView out = f.session(Fixture::introducer(), true, {ipv4(203, 0, 114, 1), 30444});
  const json::Value x = json::Object{{"observed", "203.0.114.20"}, {"port", 40000}};
  struct Row {
    std::string name;
    json::Value x;
    bool outbound;
    std::string expected;
  };
  // Apart from the second row, the session is outbound and fit to answer, so the error comes from
  // the message. A port of 70000 fails as a number, while 1023 is a valid number and is refused
  // later as an endpoint, with the same error as a private address.
  const std::vector<Row> rows = {
      {"extra key", json::Object{{"observed", "203.0.114.20"}, {"port", 40000}, {"more", 1}}, true, "unexpected fields"},
      {"inbound session", x, false, "opt-in"},
      {"address not a text", json::Object{{"observed", 5}, {"port", 40000}}, true, "IPv4"},
      {"port not a number", json::Object{{"observed", "203.0.114.20"}, {"port", "1"}}, true, "port"},
      {"port over 65535", json::Object{{"observed", "203.0.114.20"}, {"port", 70000}}, true, "number too large"},
      {"low port", json::Object{{"observed", "203.0.114.20"}, {"port", 1023}}, true, "observed endpoint"},
      {"private address", json::Object{{"observed", "10.0.0.1"}, {"port", 40000}}, true, "observed endpoint"},
  };
  for (const Row& row : rows) {
    SessionView view = out;
    view.outbound = row.outbound;
    EXPECT_EQ(outcome(handle(f.discovery, f.context, view, row.x, now)), row.expected) << row.name;
  }
  // Three conditions share the error "opt-in": an outbound session, the listening port 30444 and
  // introductions switched on. Each is put back before the next is broken, so that one at a time
  // is the cause.
  f.context.listen_port = 30445;
  EXPECT_EQ(outcome(handle(f.discovery, f.context, out, x, now)), "opt-in") << "listening port";
  f.context.listen_port = 30444;
  f.context.introductions = false;
  EXPECT_EQ(outcome(handle(f.discovery, f.context, out, x, now)), "opt-in") << "introductions off";
  f.context.introductions = true;

  // Uses the same now as the refused calls above. Getting an offer here shows that a refusal does
  // not count towards the limit of one per 50 s.
  Result<Actions> answered = handle(f.discovery, f.context, out, x, now);
  ASSERT_TRUE(answered.ok());
  ASSERT_EQ(answered->sends.size(), 1u);
  EXPECT_EQ(answered->sends[0].peer, Fixture::introducer().address());
  // A reference into answered, which therefore has to outlive the checks below.
  const json::Value& sent = *answered->sends[0].body.find("discover")->find("offer");
  // The introducer accepts what was sent: the exchange checks its own output.
  Fixture introducer_side;
  // The second Fixture plays the other end. Its stored public keys include this node's, which
  // parse_offer needs to verify the signature.
  introducer_side.context.key = &Fixture::introducer();
  EXPECT_EQ(outcome(parse_offer(introducer_side.discovery, introducer_side.context, sent,
                                Fixture::introducer().address(), Fixture::own().address(), now)),
            "ok");
  // The entry is filed under the introducer's identifier and holds the body without the signature
  // around it: "host" is found at its top level. OtherStartsAnIntroduction writes an entry of this
  // form by hand.
  EXPECT_EQ(*f.discovery.offers_sent.at(Fixture::introducer().address()).find("host"), json::Value("203.0.114.20"));
  // One second short of the limit. The result is a success with nothing to send, not an error, so
  // a repeated observed message does no harm to the session.
  Result<Actions> again = handle(f.discovery, f.context, out, x, now + 49);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->sends.empty()) << "at most one offer per 50 s per introducer";
}

TEST(Discover, OfferChecks) {
  Fixture f;  // this node introduces; the member sends its offer
  const std::string via = Fixture::own().address();
  const SessionView in = f.session(Fixture::member(), false, member_seen);
  const json::Value x = json::Object{{"offer", offer(Fixture::member(), via, member_seen, now)}};
  EXPECT_EQ(outcome(handle(f.discovery, f.context, in, x, now)), "unrequested offer") << "no observed sent";
  // Stands for an observed message sent to the member at now. An offer counts as requested when
  // such an entry exists and the session is inbound, which the next case breaks.
  f.discovery.observed_sent[Fixture::member().address()] = now;
  SessionView outbound = in;
  outbound.outbound = true;
  EXPECT_EQ(outcome(handle(f.discovery, f.context, outbound, x, now)), "unrequested offer");
  // The offer names port 41000 and the session now comes from 41001. The signed endpoint must
  // equal the one the introducer sees, port included, or a member could have others sent to an
  // address that is not its own.
  SessionView moved = in;
  moved.remote.port = 41001;
  EXPECT_EQ(outcome(handle(f.discovery, f.context, moved, x, now)), "address mismatch");
  ASSERT_TRUE(handle(f.discovery, f.context, in, x, now).ok());
  // The offer is kept whole, with its signature, since introduction_pass forwards the stored value
  // to the other member.
  EXPECT_EQ(f.discovery.offers_received.at(Fixture::member().address()), *x.find("offer"));

  struct Row {
    std::string name;
    json::Value offer;
    std::string expected;
  };
  // These go straight to parse_offer, without a session, so the stamp, via, listener and signer
  // are tested alone. A stamp may lie up to 15 s ahead. offer() takes the member from its signer,
  // so the last row differs in the member's name as well as in the signature.
  const std::vector<Row> rows = {
      {"stamped 16 s ahead", offer(Fixture::member(), via, member_seen, now + 16), "introduction"},
      {"stamped 15 s ahead", offer(Fixture::member(), via, member_seen, now + 15), "ok"},
      {"stamped 91 s ago", offer(Fixture::member(), via, member_seen, now - 91), "introduction"},
      {"another introducer", offer(Fixture::member(), hex_id('e'), member_seen, now), "introduction"},
      {"listener 30445", offer(Fixture::member(), via, member_seen, now, 30445), "listener"},
      {"signed by another key", offer(Fixture::introducer(), via, member_seen, now), "introduction"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(parse_offer(f.discovery, f.context, row.offer, via, Fixture::member().address(), now)),
              row.expected)
        << row.name;
  }
  // Done last because the rows above need the key. Without it there is nothing to verify the
  // signature against, and the offer is refused although it is valid.
  f.discovery.public_keys.erase(Fixture::member().address());
  EXPECT_EQ(outcome(parse_offer(f.discovery, f.context, x.find("offer") ? *x.find("offer") : json::Value(), via,
                                Fixture::member().address(), now)),
            "member key");
}

TEST(Discover, OtherStartsAnIntroduction) {
  Fixture f;
  const SessionView to_introducer = f.session(Fixture::introducer(), true, {ipv4(203, 0, 114, 1), 30444});
  const std::string via = Fixture::introducer().address();
  const json::Value translated = json::Object{{"other", offer(Fixture::member(), via, member_seen, now)}};
  EXPECT_EQ(outcome(handle(f.discovery, f.context, to_introducer, translated, now)), "no offer");
  // Records that this node has made an offer through this introducer, which the call above lacked.
  // The host is this node's own public address, later compared with the member's.
  f.discovery.offers_sent[via] = json::Object{{"host", platform::to_text(introducer_seen.ip)}, {"stamp", now}};
  // The offer has no signature and next to no body, yet the error is "peer": the member's
  // identifier is read before the rest is checked.
  EXPECT_EQ(outcome(handle(f.discovery, f.context, to_introducer,
                           json::Object{{"other", json::Object{{"body", json::Object{{"member", 5}}}}}}, now)),
            "peer");
  SessionView inbound = to_introducer;
  inbound.outbound = false;
  EXPECT_EQ(outcome(handle(f.discovery, f.context, inbound, translated, now)), "introduction");
  f.sessions.insert(Fixture::member().address());
  EXPECT_EQ(outcome(handle(f.discovery, f.context, to_introducer, translated, now)), "introduction")
      << "member already connected";
  f.sessions.clear();

  // The same message as in the refused calls, now with an outbound session and no connection to
  // the member. It succeeds at the same now, so the refusals did not use up the member's 25 s.
  Result<Actions> acted = handle(f.discovery, f.context, to_introducer, translated, now);
  ASSERT_TRUE(acted.ok());
  ASSERT_TRUE(acted->introduce.has_value());
  EXPECT_EQ(acted->introduce->member, Fixture::member().address());
  EXPECT_EQ(acted->introduce->address, member_seen);
  EXPECT_TRUE(acted->introduce->translated) << "observed port 41000, listening 30444";
  EXPECT_EQ(acted->introduce->introducer, 9u);
  EXPECT_EQ(acted->introduce->local, to_introducer.local);
  // One second before the limit ends, the message is accepted and leads to no introduction,
  // without an error.
  Result<Actions> soon = handle(f.discovery, f.context, to_introducer, translated, now + 24);
  ASSERT_TRUE(soon.ok());
  EXPECT_FALSE(soon->introduce.has_value()) << "each member at most every 25 s";

  // Observed port equal to the listening port: hinted but not opened simultaneously.
  f.discovery.attempts.clear();
  // The attempts are emptied first, or the limit of 25 s would suppress this introduction and the
  // port rule would not be reached.
  const platform::Ipv4Endpoint direct{member_seen.ip, 30444};
  Result<Actions> plain = handle(f.discovery, f.context, to_introducer,
                                 json::Object{{"other", offer(Fixture::member(), via, direct, now)}}, now);
  ASSERT_TRUE(plain.ok() && plain->introduce.has_value());
  EXPECT_FALSE(plain->introduce->translated);

  // Behind the same public address as this node: nothing at all.
  f.discovery.attempts.clear();
  const platform::Ipv4Endpoint same_router{introducer_seen.ip, 41000};
  Result<Actions> neighbour = handle(f.discovery, f.context, to_introducer,
                                     json::Object{{"other", offer(Fixture::member(), via, same_router, now)}}, now);
  ASSERT_TRUE(neighbour.ok());
  EXPECT_FALSE(neighbour->introduce.has_value());
}

TEST(IntroductionPass, PairsRotateAndRepeatOnlyAfterThirtySeconds) {
  Fixture f;
  std::vector<SessionView> sessions;
  for (const char digit : {'1', '2', '3'}) {
    const std::string peer = hex_id(digit);
    sessions.push_back({peer, true, false, {ipv4(10, 0, 0, 5), 30444}, {ipv4(203, 0, 114, 40), 40000}, 1});
    // The "from" member is a marker of this test that tells whose offer was forwarded. These
    // values have no signature and are forwarded all the same: the check belongs to the moment an
    // offer is received, not to the pass.
    f.discovery.offers_received[peer] = json::Object{{"body", json::Object{{"stamp", now}}}, {"from", peer}};
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  std::uint64_t t = now;
  // Three passes at now, now + 3 and now + 6. With three candidates there are three pairs, and
  // each pass must take one that has not had its turn.
  for (int i = 0; i < 3; ++i, t += 3) {
    const Actions actions = introduction_pass(f.discovery, sessions, t);
    if (i == 0) {
      ASSERT_EQ(actions.sends.size(), 5u) << "three observed messages and one pair";
    }
    // A pair's two messages come at the end of the list, the one to the second member first. It
    // carries the offer of the first member, which the check on "from" confirms.
    const Send& to_b = actions.sends[actions.sends.size() - 2];
    const Send& to_a = actions.sends.back();
    pairs.emplace_back(to_a.peer, to_b.peer);
    EXPECT_EQ(*to_b.body.find("discover")->find("other")->find("from"), json::Value(to_a.peer));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {hex_id('1'), hex_id('2')}, {hex_id('1'), hex_id('3')}, {hex_id('2'), hex_id('3')}};
  EXPECT_EQ(pairs, expected);

  sessions.pop_back();  // two candidates: one pair, again only after 30 s
  EXPECT_EQ(introduction_pass(f.discovery, sessions, t).sends.size(), 2u);
  // The loop left t at now + 9. Nothing is sent at now + 38 and two messages are at now + 39, so
  // the 30 s run from the pass at now + 9 and not from the pair's first turn at now.
  EXPECT_TRUE(introduction_pass(f.discovery, sessions, t + 29).sends.empty());
  EXPECT_EQ(introduction_pass(f.discovery, sessions, t + 30).sends.size(), 2u);
}

}  // namespace
}  // namespace veloran::peers::discovery
