/*
 * Drives a Relay without sockets or waiting: the tests hand it control frames and votes as if
 * peers had sent them and read what it queued for each peer. Net holds the relay, the receiving
 * end of every peer's queue and a fixed time that tests move by adding to it. Most tests follow
 * one exchange: a vote is announced by its fingerprint, a peer requests it, and the whole payload
 * is sent. Peers must be added before full_relay(), which makes them active and capable and clears
 * their queues of the opening frames.
 */
#include "peers/relay/relay.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "peers/transport/outbox.h"
#include "support/outcome.h"

namespace veloran::peers::relay {
namespace {

using veloran::testing::hex_id;
using veloran::testing::outcome;
using namespace std::chrono_literals;

const std::string own = hex_id('0');
const std::string tip = hex_id('7');

// A compact vote payload by `voter` for `parent`; the relay reads only its prefix, the
// message gives voter and parent.
struct Vote {
  json::Value message;
  transport::Packet packet;
};

// The parent goes into the message only, not into the packet. Two votes by the same voter
// therefore have the same payload, and so the same fingerprint, unless `filler` differs; hence 'm'
// and 'o' in the tests below.
Vote vote(const std::string& voter, const std::string& parent, char filler = 'v') {
  Vote out;
  out.message = json::Object{{"bft", json::Object{{"voter", voter}, {"parent", parent}, {"kind", "prepare"}}}};
  out.packet = transport::packet("ZT8V" + std::string(40, filler) + voter.substr(0, 8));
  return out;
}

// Drops the length prefix, since accepts() and fingerprint() work on the payload as a peer would
// receive it.
std::string payload_of(const transport::Packet& packet) { return packet->substr(transport::prefix_size); }

// Magic and fingerprint together make 36 bytes, 4 + 32. request() builds the same frame with the
// other magic, so both name a vote by the same bytes.
std::string announcement(const transport::Packet& packet) {
  const Fingerprint f = *fingerprint(payload_of(packet));
  return std::string(announce_magic) + std::string(reinterpret_cast<const char*>(f.data()), f.size());
}
std::string request(const transport::Packet& packet) {
  const Fingerprint f = *fingerprint(payload_of(packet));
  return std::string(request_magic) + std::string(reinterpret_cast<const char*>(f.data()), f.size());
}

// A relay with peers whose queues the test reads.
struct Net {
  Net() : budgets(transport::Budgets::create()) {}
  void add(const std::string& peer) {
    // The relay gets the sending half and the test keeps the receiving half, which makes
    // everything the relay queues visible without a session.
    auto [outbox, queue] = transport::Outbox::create(budgets);
    queues.emplace(peer, std::move(queue));
    relay.connected(peer, outbox);
  }
  // Payloads queued to the peer since the last call.
  std::vector<std::string> sent(const std::string& peer) {
    // Reading empties the queue, so each check covers just what was queued since the one before,
    // and a call with an unused result serves to clear it.
    std::vector<std::string> out;
    while (auto item = queues.at(peer).try_receive()) out.push_back(payload_of(item->packet));
    return out;
  }
  void capable(const std::string& peer) { ASSERT_TRUE(*relay.control(peer, capability, now)); }
  // Call add() for each peer first. This node joins the active set too, so one peer gives two
  // active members. The relay's own capability frame is checked and taken out here, so later calls
  // of sent() start from an empty queue.
  void full_relay(const std::vector<std::string>& peers) {
    std::set<std::string> active(peers.begin(), peers.end());
    active.insert(own);
    relay.set_active(active, true, tip);
    for (const std::string& peer : peers) {
      capable(peer);
      EXPECT_EQ(sent(peer), std::vector<std::string>{std::string(capability)});
    }
  }

  transport::Budgets budgets;
  Relay relay;
  std::map<std::string, Receiver<transport::Outgoing>> queues;
  // Taken once; a test that needs time to pass hands the relay `now` plus an offset, so nothing
  // here sleeps.
  Instant now = std::chrono::steady_clock::now();
};

const std::string a = hex_id('a');
const std::string b = hex_id('b');
const std::string c = hex_id('c');

TEST(Relay, CapabilityAndControlFrames) {
  Net net;
  net.add(a);
  // control() has three answers: an error for a bad or early control frame, true when the payload
  // was consumed, and false when it is no control frame and is left to others.
  EXPECT_EQ(outcome(net.relay.control(a, std::string(announce_magic) + std::string(32, 'f'), net.now)),
            "relay control") << "before the capability frame";
  EXPECT_FALSE(*net.relay.control(a, std::string(30, 'x'), net.now)) << "other 30-byte payloads are not consumed";
  net.capable(a);
  EXPECT_TRUE(net.relay.link(a)->capable);
  // One byte below and one above the valid 36: after the 4-byte magic come 31 or 33 bytes where 32
  // belong.
  for (const std::size_t size : {35, 37}) {
    for (const std::string_view magic : {announce_magic, request_magic}) {
      EXPECT_EQ(outcome(net.relay.control(a, std::string(magic) + std::string(size - 4, 'f'), net.now)),
                "relay control") << magic << " " << size;
    }
  }
  // Without a tip a valid announcement is consumed and changes nothing.
  EXPECT_TRUE(*net.relay.control(a, std::string(announce_magic) + std::string(32, 'f'), net.now));
  EXPECT_EQ(net.relay.pending_count(), 0u);
  EXPECT_TRUE(*net.relay.control(hex_id('e'), "anything", net.now)) << "a peer without a link";
  EXPECT_FALSE(*net.relay.control(a, "ZT8V", net.now));
}

TEST(Relay, DuplicateVotesWithinAPollAndOwnFloods) {
  Net net;
  net.add(a);
  net.relay.set_active({a, own}, true, "");
  const Vote other = vote(b, tip);
  // accepts() remembers as it answers, so the same question gives a different answer the second
  // time; clear_batch() marks the end of a poll and forgets those payloads.
  EXPECT_TRUE(net.relay.accepts(a, payload_of(other.packet)));
  EXPECT_FALSE(net.relay.accepts(a, payload_of(other.packet))) << "second copy in the same poll";
  net.relay.clear_batch();
  EXPECT_TRUE(net.relay.accepts(a, payload_of(other.packet))) << "after the poll";
  net.relay.clear_batch();
  const Vote mine = vote(own, tip, 'm');
  net.relay.broadcast(own, mine.message, mine.packet, false);
  EXPECT_EQ(net.sent(a), std::vector<std::string>{payload_of(mine.packet)});
  // The batch was emptied just before the broadcast, so this refusal can only come from the
  // broadcast having recorded the payload.
  EXPECT_FALSE(net.relay.accepts(a, payload_of(mine.packet))) << "flooded by this node";
  EXPECT_TRUE(net.relay.accepts(hex_id('e'), payload_of(mine.packet))) << "an inactive sender is not filtered";
}

TEST(Relay, AnnouncesOthersVotesForTheTipOnly) {
  Net net;
  for (const std::string& peer : {a, b, c}) net.add(peer);
  net.full_relay({a, b, c});
  // b sent the vote: it gets nothing back; a and c get the announcement.
  const Vote from_b = vote(b, tip);
  // This call tells the relay that b already holds the vote; without it the broadcast would have
  // no reason to leave b out.
  ASSERT_TRUE(net.relay.accepts(b, payload_of(from_b.packet)));
  net.relay.broadcast(own, from_b.message, from_b.packet, false);
  EXPECT_TRUE(net.sent(b).empty());
  EXPECT_EQ(net.sent(a), std::vector<std::string>{announcement(from_b.packet)});
  EXPECT_EQ(net.sent(c), std::vector<std::string>{announcement(from_b.packet)});
  // An older tip goes whole.
  const Vote old = vote(b, hex_id('6'), 'o');
  net.relay.broadcast(own, old.message, old.packet, false);
  EXPECT_EQ(net.sent(a), std::vector<std::string>{payload_of(old.packet)});
  EXPECT_EQ(net.sent(c), std::vector<std::string>{payload_of(old.packet)});
  // An own vote goes whole, also to a peer that only announced it.
  const Vote mine = vote(own, tip, 'm');
  // The relay has not seen this vote yet, so it asks c for it. The broadcast that follows must
  // still send c the whole payload, though c said that it has it.
  ASSERT_TRUE(*net.relay.control(c, announcement(mine.packet), net.now));
  EXPECT_EQ(net.sent(c), std::vector<std::string>{request(mine.packet)});
  net.relay.broadcast(own, mine.message, mine.packet, false);
  EXPECT_EQ(net.sent(c), std::vector<std::string>{payload_of(mine.packet)});
}

TEST(Relay, RequestedVoteIsDeliveredAtMostTwice) {
  Net net;
  net.add(a);
  net.full_relay({a});
  const Vote other = vote(b, tip);
  net.relay.broadcast(own, other.message, other.packet, false);
  ASSERT_EQ(net.sent(a), std::vector<std::string>{announcement(other.packet)});
  // All three requests are consumed without error, but only the first two are answered.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(*net.relay.control(a, request(other.packet), net.now));
  EXPECT_EQ(net.sent(a), (std::vector<std::string>{payload_of(other.packet), payload_of(other.packet)}));
}

TEST(Relay, AnnouncersAreAskedInTurnAndForgotten) {
  Net net;
  net.add(a);
  net.add(b);
  net.full_relay({a, b});
  const Vote wanted = vote(c, tip);
  ASSERT_TRUE(*net.relay.control(b, announcement(wanted.packet), net.now));
  ASSERT_TRUE(*net.relay.control(a, announcement(wanted.packet), net.now));
  EXPECT_EQ(net.sent(b), std::vector<std::string>{request(wanted.packet)}) << "the first announcer is asked at once";
  EXPECT_TRUE(net.sent(a).empty());
  // The answer wait lies above 100 ms and at or below 500 ms: the first flush asks nobody, the
  // second turns to a, which has been asked zero times against once for b.
  net.relay.flush(net.now + 100ms);
  EXPECT_TRUE(net.sent(a).empty()) << "nothing before the answer wait passes";
  net.relay.flush(net.now + 500ms);
  EXPECT_EQ(net.sent(a), std::vector<std::string>{request(wanted.packet)}) << "the least-asked announcer next";
  EXPECT_EQ(net.relay.pending_count(), 1u);
  net.relay.disconnected(a, net.now);
  net.relay.disconnected(b, net.now);
  EXPECT_EQ(net.relay.pending_count(), 0u) << "no announcer left";
}

TEST(Relay, LinkTableDropsItsOldestEntryAtTheCap) {
  Net net;
  net.add(a);
  net.full_relay({a});
  const std::size_t cap = net.relay.cap();  // 2 × 2 + 64 for two active
  EXPECT_EQ(cap, 68u);
  std::vector<Vote> votes;
  // Runs to `cap` inclusive, so 69 votes meet a table of 68 and exactly the first is pushed out.
  for (std::size_t i = 0; i <= cap; ++i) {
    votes.push_back(vote(b, tip));
    // vote() would give the same payload each time; the running number makes 69 different
    // fingerprints, from "ZT8V0" to "ZT8V68".
    votes.back().packet = transport::packet("ZT8V" + std::to_string(i));
    net.relay.broadcast(own, votes.back().message, votes.back().packet, false);
    (void)net.sent(a);
  }
  EXPECT_EQ(net.relay.link(a)->announced.size(), cap);
  EXPECT_EQ(net.relay.offer_count(), cap);
  ASSERT_TRUE(*net.relay.control(a, request(votes.front().packet), net.now));
  EXPECT_TRUE(net.sent(a).empty()) << "the oldest fingerprint is no longer offered";
  ASSERT_TRUE(*net.relay.control(a, request(votes.back().packet), net.now));
  EXPECT_EQ(net.sent(a).size(), 1u);
}

TEST(Relay, PaymentsFloodedAsPaymentsAreFiltered) {
  Net net;
  net.add(a);
  net.relay.set_active({a, own}, true, "");
  const json::Value payment = json::Object{{"tx", json::Object{{"payment", "AAAA"}}}};
  const transport::Packet packet = transport::packet("[\"data\",{\"tx\":{\"payment\":\"AAAA\"}}]");
  net.relay.broadcast(own, payment, packet, true);
  EXPECT_EQ(net.sent(a).size(), 1u);
  EXPECT_FALSE(net.relay.accepts(a, payload_of(packet)));
  // The same arguments as before, so the changed answer comes from the call itself and not from a
  // new active set.
  net.relay.set_active({a, own}, true, "");
  EXPECT_TRUE(net.relay.accepts(a, payload_of(packet))) << "per-block sets are emptied by set_active";
}

TEST(Relay, RememberEmptiesBeyond511) {
  FingerprintSet set;
  for (unsigned i = 0; i < 512; ++i) {
    Fingerprint f{};
    // One byte holds only 256 values, so the number is spread over two: 300 becomes 44 and 1. All
    // 512 fingerprints are thus different and none is found.
    f[0] = static_cast<unsigned char>(i);
    f[1] = static_cast<unsigned char>(i >> 8);
    EXPECT_FALSE(remember(set, f));
  }
  EXPECT_EQ(set.size(), 512u);
  Fingerprint again{};
  // This value was stored at i = 0. It is not found because the set, holding 512, is emptied
  // before the lookup; afterwards it holds this one alone.
  EXPECT_FALSE(remember(set, again)) << "emptied first, so not found";
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(remember(set, again));
}

}  // namespace
}  // namespace veloran::peers::relay
