/*
 * Tests how two peers prove who they are, from single rules up to whole exchanges, and which
 * addresses are not dialed. check_hello, sends_first and skipped are plain functions run over
 * tables. authenticate runs over a connected socket pair, with the second side in its own thread
 * where both must talk, or with frames written in advance where a faulty peer is needed. Pending
 * runs the same handshake on a worker thread, so its tests wait for finished() and take the result
 * from join().
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "peers/transport/handshake.h"
#include "peers/transport/pending.h"
#include "peers/transport/session.h"
#include "support.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::peers::transport {
namespace {

using veloran::testing::hex_id;
using veloran::testing::outcome;
using veloran::testing::test_key;
using namespace std::chrono_literals;

const std::string chain = testing::test_chain();

// The default nonce is all zeros and so has no simultaneous marker at its front.
json::Value hello_of(const crypto::Key& key, std::string nonce = hex_id('0')) {
  return json::Object{{"chain", chain}, {"nonce", std::move(nonce)}, {"public", crypto::b64(key.public_key())}};
}

// Works on a copy, so good stays valid for the other rows. Calls can be nested to put two faults
// into one hello.
json::Value with(json::Value value, const std::string& key, json::Value member) {
  value.as_object()->set(key, std::move(member));
  return value;
}

TEST(CheckHello, ChecksInOrder) {
  const crypto::Key& own = *test_key(0);
  const crypto::Key& peer = *test_key(1);
  const json::Value good = hello_of(peer);
  json::Value missing_public = good;
  missing_public.as_object()->erase("public");
  struct Row {
    std::string name;
    json::Value hello;
    std::optional<std::string> expected;
    std::string outcome;
  };
  // The second row has two faults, an extra key and a wrong chain, and must report the first, so
  // the set of members is checked before their values. Without an expected identifier any peer
  // passes but this node itself; with one, a valid hello from another key is still "wrong peer".
  const std::vector<Row> rows = {
      {"not an object", json::Array{}, std::nullopt, "expected object"},
      {"extra key before a wrong chain", with(with(good, "extra", 1), "chain", "x"), std::nullopt, "unexpected fields"},
      {"no public key", missing_public, std::nullopt, "unexpected fields"},
      {"chain not a text", with(good, "chain", 5), std::nullopt, "wrong chain"},
      {"other chain", with(good, "chain", hex_id('d')), std::nullopt, "wrong chain"},
      {"nonce not a text", with(good, "nonce", 5), std::nullopt, "nonce"},
      {"uppercase nonce", with(good, "nonce", std::string(128, 'A')), std::nullopt, "identifier"},
      {"short nonce", with(good, "nonce", std::string(127, 'a')), std::nullopt, "identifier"},
      {"public not a text", with(good, "public", 5), std::nullopt, "public"},
      {"public not base64 of a key", with(good, "public", "AAAA"), std::nullopt, "encoding"},
      {"own key", hello_of(own), std::nullopt, "wrong peer"},
      {"someone else answered", good, test_key(2)->address(), "wrong peer"},
      {"expected peer", good, peer.address(), "ok"},
      {"unknown peer", good, std::nullopt, "ok"},
  };
  for (const Row& row : rows) {
    Result<std::string> checked = check_hello(row.hello, chain, own.address(), row.expected);
    EXPECT_EQ(outcome(checked), row.outcome) << row.name;
    // On success the result is the peer's identifier, derived from the public key in the hello,
    // which names no identifier of its own.
    if (checked.ok()) {
      EXPECT_EQ(*checked, peer.address()) << row.name;
    }
  }
}

TEST(SendsFirst, MarkerOnBothSidesOrdersByIdentifier) {
  // The marker stands at the front of the nonce and zeros fill up the rest. The nonce in a row is
  // the one received from the peer; this side's own marking is the simultaneous flag.
  const std::string marked = to_hex(simultaneous_marker) + std::string(112, '0');
  const std::string plain = hex_id('0');
  struct Row {
    bool simultaneous, dialer;
    std::string own, peer, nonce;
    bool first;
  };
  const std::vector<Row> rows = {
      {true, true, "a", "b", marked, true},    // smaller identifier sends first
      {true, true, "b", "a", marked, false},
      {true, true, "b", "a", plain, true},     // only this side marked: dialer rule
      {false, true, "b", "a", marked, true},   // only the peer marked: dialer rule
      {false, false, "a", "b", marked, false},
      {false, false, "a", "b", plain, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sends_first(row.simultaneous, row.dialer, row.own, row.peer, row.nonce), row.first)
        << row.own << " " << row.peer << " simultaneous " << row.simultaneous << " dialer " << row.dialer;
  }
}

struct Ends {
  // The time-outs turn a handshake in which both sides wait into a failure after 5 s instead of a
  // test that hangs. EXPECT is used because the ASSERT macros return from the function, which a
  // constructor does not allow.
  Ends() {
    auto sockets = platform::Socket::stream_pair();
    EXPECT_TRUE(sockets.ok());
    a = std::move(sockets->first);
    b = std::move(sockets->second);
    for (platform::Socket* s : {&a, &b}) EXPECT_TRUE(s->set_timeouts(5000ms, 5000ms).ok());
  }
  platform::Socket a, b;
};

// The stream works on the caller's socket, which stays open afterwards, so a test can still shut
// it down once the handshake has failed.
Result<std::string> run(platform::Socket& socket, const crypto::Key& key, bool dialer,
                        std::optional<std::string> expected, bool simultaneous) {
  SocketStream stream(socket);
  return authenticate(stream, chain, key, dialer, expected, simultaneous, Clock::system(), 10s);
}

TEST(Authenticate, BothSidesLearnTheOther) {
  const crypto::Key& dialer = *test_key(0);
  const crypto::Key& acceptor = *test_key(1);
  for (const bool simultaneous : {false, true}) {
    Ends ends;
    // In the simultaneous round both sides claim to be the dialer, so the dialer rule would make
    // both send first; the identifiers have to settle the order. In the other round this side is
    // the plain acceptor. It needs a thread of its own because each side waits for the other's
    // frames.
    auto accepted = std::async(std::launch::async, [&] { return run(ends.b, acceptor, simultaneous, std::nullopt, simultaneous); });
    Result<std::string> dialed = run(ends.a, dialer, true, acceptor.address(), simultaneous);
    Result<std::string> other = accepted.get();
    ASSERT_EQ(outcome(dialed), "ok") << "simultaneous " << simultaneous;
    ASSERT_EQ(outcome(other), "ok") << "simultaneous " << simultaneous;
    EXPECT_EQ(*dialed, acceptor.address());
    EXPECT_EQ(*other, dialer.address());
  }
}

TEST(Authenticate, WrongPeerAndBadSignatureFrames) {
  const crypto::Key& own = *test_key(0);
  const crypto::Key& peer = *test_key(1);
  {
    Ends ends;
    auto other = std::async(std::launch::async, [&] { return run(ends.b, peer, false, std::nullopt, false); });
    EXPECT_EQ(outcome(run(ends.a, own, true, test_key(2)->address(), false)), "wrong peer");
    // The refused side may still be waiting for a frame. Shutting the socket down ends that wait
    // at once, where it would otherwise last until the 5 s time-out.
    ends.a.shutdown();
    EXPECT_FALSE(other.get().ok());
  }
  // A raw peer: a valid hello, then a signature frame that is JSON but not a text.
  for (const std::string signature : {"1", "{}"}) {
    Ends ends;
    // Both frames are written before the handshake starts and wait in the socket's buffer, so no
    // second thread is needed. The hello is valid, which carries the exchange as far as the
    // signature.
    ASSERT_TRUE(ends.b.write_all(*packet(canonical(hello_of(peer)))).ok());
    ASSERT_TRUE(ends.b.write_all(*packet(signature)).ok());
    EXPECT_EQ(outcome(run(ends.a, own, false, std::nullopt, false)), "hello signature") << signature;
  }
  {
    Ends ends;  // a hello over the 8192-byte maximum
    // One byte over the limit. The content is spaces and no valid hello, so the error "frame size"
    // shows that the length is refused before the content is parsed.
    ASSERT_TRUE(ends.b.write_all(*packet(std::string(8193, ' '))).ok());
    EXPECT_EQ(outcome(run(ends.a, own, true, std::nullopt, false)), "frame size");
  }
}

TEST(Pending, ThreadResultsAndPeerWorker) {
  auto runtime = std::make_shared<Runtime>();
  // Throws inside the worker as it starts. An exception that left the thread's function would end
  // the whole process, so Pending has to catch it and hand it over as the error "peer worker".
  runtime->on_thread_start = [](std::string_view thread) {
    if (thread == "zt-peer-hello") throw std::runtime_error("hook");
  };
  Ends ends;
  Result<std::unique_ptr<Pending>> thrown =
      Pending::start(chain, test_key(0), std::move(ends.a), std::nullopt, std::nullopt, {}, std::nullopt, runtime);
  ASSERT_TRUE(thrown.ok());
  ASSERT_TRUE(testing::eventually([&] { return (*thrown)->finished(); }));
  EXPECT_EQ(outcome((*thrown)->join()), "peer worker");

  // Neither a socket nor an address is given. Starting still succeeds, and the error comes through
  // join() like that of a failed handshake, so a caller has one place to look.
  Result<std::unique_ptr<Pending>> nowhere = Pending::start(chain, test_key(0), std::nullopt, std::nullopt,
                                                            std::nullopt, {}, std::nullopt,
                                                            std::make_shared<Runtime>());
  ASSERT_TRUE(nowhere.ok());
  ASSERT_TRUE(testing::eventually([&] { return (*nowhere)->finished(); }));
  EXPECT_EQ(outcome((*nowhere)->join()), "address");
}

TEST(Pending, DroppingCancelsABlockedHandshake) {
  Ends ends;  // the peer never answers
  auto started = Pending::start(chain, test_key(0), std::move(ends.a), std::nullopt, std::nullopt, {}, std::nullopt,
                                std::make_shared<Runtime>());
  ASSERT_TRUE(started.ok());
  const auto before = std::chrono::steady_clock::now();
  // Assigning a failure destroys the Pending held in started, and its destructor must end the
  // worker. The other socket is still open in ends, so the peer is silent rather than gone, and
  // the limit of 2 s lies well under the read time-out of 5 s.
  started = fail("dropped");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the drop waited for the read time-out";
}

TEST(Dial, SkipsReservedOwnAndIgnoredAddresses) {
  using platform::ipv4;
  DialFilter filter{{ipv4(192, 168, 1, 9)}, platform::Ipv4Endpoint{ipv4(8, 8, 4, 4), 30444}, 30444};
  const std::vector<platform::Interface> local = {{ipv4(10, 0, 0, 2), ipv4(255, 0, 0, 0)}};
  struct Row {
    platform::Ipv4Endpoint candidate;
    bool known;
    bool skipped;
  };
  const std::vector<Row> rows = {
      {{ipv4(0, 1, 2, 3), 1}, false, true},         {{ipv4(127, 0, 0, 1), 1}, false, true},
      {{ipv4(224, 0, 0, 1), 1}, false, true},       {{ipv4(239, 9, 9, 9), 1}, false, true},
      {{ipv4(240, 0, 0, 1), 1}, false, false},      {{ipv4(255, 255, 255, 255), 1}, false, true},
      {{ipv4(169, 254, 3, 4), 1}, false, true},     {{ipv4(8, 8, 8, 8), 0}, false, true},
      {{ipv4(8, 8, 4, 4), 30444}, false, true},     {{ipv4(8, 8, 4, 4), 30445}, false, false},
      {{ipv4(10, 0, 0, 2), 30444}, false, true},    {{ipv4(10, 0, 0, 2), 30446}, false, false},
      {{ipv4(192, 168, 1, 9), 30444}, false, false}, {{ipv4(192, 168, 1, 9), 30444}, true, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(skipped(row.candidate, filter, row.known, local), row.skipped)
        << platform::to_text(row.candidate) << " known " << row.known;
  }
}

}  // namespace
}  // namespace veloran::peers::transport
