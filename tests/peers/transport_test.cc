#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/canonical.h"
#include "peers/transport/frame.h"
#include "peers/transport/outbox.h"
#include "peers/transport/session.h"
#include "support.h"
#include "support/outcome.h"

namespace veloran::peers::transport {
namespace {

using veloran::testing::outcome;
using namespace std::chrono_literals;

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string frame_bytes(std::string_view payload) { return be32(static_cast<std::uint32_t>(payload.size())) + std::string(payload); }

// Bytes handed out `chunk` at a time; `after_read` runs after each read (to move a clock).
class ScriptStream final : public Stream {
 public:
  explicit ScriptStream(std::string bytes, std::size_t chunk = 1 << 20) : bytes_(std::move(bytes)), chunk_(chunk) {}
  Result<std::size_t> read_some(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, chunk_, bytes_.size() - at_});
    bytes_.copy(buffer, n, at_);
    at_ += n;
    if (after_read) after_read();
    return n;
  }
  Status write_all(std::string_view bytes) override {
    written += bytes;
    return {};
  }
  std::function<void()> after_read;
  std::string written;

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

Result<Incoming> read_one(std::string bytes, const Budgets& budgets, const Clock& clock = Clock::system()) {
  ScriptStream stream(std::move(bytes));
  return read_frame(stream, 7, "peer", budgets, clock, 60s);
}

TEST(Data, EncodesEnvelopeAndRefusesByLimit) {
  const json::Value message = json::Object{{"x", std::string(10, 'a')}};
  const std::string text = canonical(message);  // {"x":"aaaaaaaaaa"}
  Result<Packet> exact = data(message, text.size() + 9, false);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(**exact, frame_bytes("[\"data\"," + text + "]"));
  EXPECT_EQ((*exact)->size(), text.size() + 13);
  EXPECT_EQ(outcome(data(message, text.size() + 8, false)), "frame size");
  for (const bool compact : {false, true}) {
    EXPECT_EQ(outcome(data(json::Array{1}, 1000, compact)), "payload");
    EXPECT_EQ(outcome(data("text", 1000, compact)), "payload");
  }
}

TEST(ReadFrame, LengthLimitsAndStreamEnds) {
  const Budgets budgets = Budgets::create();
  budgets.raise_limit(0);
  const std::uint64_t limit = budgets.current_limit();
  struct Row {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::string at_limit = be32(static_cast<std::uint32_t>(limit)) + std::string(limit, ' ');
  const std::vector<Row> rows = {
      {"zero length", be32(0), "frame size"},
      {"one above the limit", be32(static_cast<std::uint32_t>(limit + 1)), "frame size"},
      {"at the limit", at_limit, "ok"},
      {"end of stream in the prefix", std::string("\0\0", 2), "peer read deadline"},
      {"end of stream in the payload", be32(10) + "abc", "peer read deadline"},
      {"too many brackets", frame_bytes(std::string(100000, '[')), "frame shape"},
      {"brackets at the bound", frame_bytes(std::string(99999, '[')), "ok"},
      {"compact frame with a bad outline", frame_bytes("ZT8V" + be32(1) + "{"), "signature length"},
      {"short ZT8 payload is plain", frame_bytes("ZT8"), "ok"},
  };
  for (const Row& row : rows) {
    Result<Incoming> frame = read_one(row.bytes, budgets);
    EXPECT_EQ(outcome(frame), row.expected) << row.name;
    if (frame.ok()) {
      EXPECT_EQ(frame->serial, 7u);
      EXPECT_EQ(frame->peer, "peer");
      EXPECT_EQ(budgets.inbound->load(), frame->frame.size()) << row.name;
    }
  }
  EXPECT_EQ(budgets.inbound->load(), 0u);
}

TEST(ReadFrame, InboundBudgetIsTakenBeforeAndReturnedAfter) {
  const Budgets budgets = Budgets::create();
  const std::uint64_t limit = budgets.current_limit();
  std::vector<Incoming> held;
  const std::string big = frame_bytes(std::string(limit, ' '));
  for (int i = 0; i < 2; ++i) {
    Result<Incoming> frame = read_one(big, budgets);
    ASSERT_TRUE(frame.ok());
    held.push_back(std::move(frame).value());
  }
  EXPECT_EQ(budgets.inbound->load(), 2 * limit);
  EXPECT_EQ(outcome(read_one(frame_bytes("x"), budgets)), "inbox full");
  held.clear();
  EXPECT_EQ(budgets.inbound->load(), 0u);
  EXPECT_EQ(outcome(read_one(frame_bytes("x"), budgets)), "ok");
}

TEST(ReadFrame, CompactFrameHoldsItsExpandedLength) {
  const Budgets budgets = Budgets::create();
  const std::uint64_t limit = budgets.current_limit();
  // A one-slot record frame: expanded to 72644 + header + 20 bytes.
  const std::string header = "{}";
  const std::string record = "ZT8R" + be32(2) + header + std::string(wire::slot_size, 's');
  Result<Incoming> frame = read_one(frame_bytes(record), budgets);
  ASSERT_TRUE(frame.ok());
  ASSERT_TRUE(frame->layout.has_value());
  EXPECT_EQ(frame->permit.amount(), 72644u + 2 + 20);
  // Fill the budget up to just under what the expanded frame needs.
  std::optional<Permit> filler = Permit::take(budgets.inbound, 2 * limit - budgets.inbound->load() - record.size(), 2 * limit);
  ASSERT_TRUE(filler.has_value());
  EXPECT_EQ(outcome(read_one(frame_bytes(record), budgets)), "expanded inbox");
  frame = fail("released");
  filler.reset();
  EXPECT_EQ(budgets.inbound->load(), 0u);
}

TEST(ReadFrame, DeadlineCountsFromTheFirstByte) {
  SimulatedClock time(1'800'000'000);
  const Clock clock = time.clock();
  const Budgets budgets = Budgets::create();
  // Trickled one byte per read, 10 s per read: the 60 s deadline passes on the 6th read.
  ScriptStream trickled(frame_bytes("0123456789"), 1);
  trickled.after_read = [&] { time.advance(10s); };
  EXPECT_EQ(outcome(read_frame(trickled, 1, "p", budgets, clock, 60s)), "peer read deadline");
  // The frame is complete with its last byte, but that byte came after the deadline.
  ScriptStream late(frame_bytes("ab"), 1);
  int reads = 0;
  late.after_read = [&] {
    if (++reads == 5) time.advance(61s);
  };
  EXPECT_EQ(outcome(read_frame(late, 1, "p", budgets, clock, 60s)), "peer read deadline");
  ScriptStream in_time(frame_bytes("ab"), 1);
  in_time.after_read = [&] { time.advance(9s); };
  EXPECT_EQ(outcome(read_frame(in_time, 1, "p", budgets, clock, 60s)), "ok");
  EXPECT_EQ(budgets.inbound->load(), 0u);
}

TEST(Permit, RefusesOverflowAndMaximum) {
  const Counter counter = std::make_shared<std::atomic<std::uint64_t>>(UINT64_MAX - 5);
  EXPECT_FALSE(Permit::take(counter, 6, UINT64_MAX).has_value());
  std::optional<Permit> five = Permit::take(counter, 5, UINT64_MAX);
  ASSERT_TRUE(five.has_value());
  EXPECT_FALSE(five->increase(6, UINT64_MAX));
  EXPECT_EQ(five->amount(), 5u);
  EXPECT_TRUE(five->increase(3, UINT64_MAX));  // smaller target: nothing to add
  five.reset();
  EXPECT_EQ(counter->load(), UINT64_MAX - 5);
}

TEST(Outbox, SlotsAndBudgets) {
  const Budgets budgets = Budgets::create();
  const std::uint64_t limit = budgets.current_limit();
  auto [outbox, queue] = Outbox::create(budgets);
  EXPECT_TRUE(outbox.queue(packet(std::string(limit, 'a'))));       // limit + 4 bytes
  EXPECT_FALSE(outbox.queue(packet(std::string(limit + 1, 'a'))));  // limit + 5 bytes
  EXPECT_TRUE(outbox.queue(packet(std::string(limit - 12, 'a'))));  // 2 × limit - 4 in all
  EXPECT_FALSE(outbox.queue(packet("12345")));                      // one byte too many for the session
  EXPECT_EQ(outbox.queued(), 2 * limit - 4);
  EXPECT_TRUE(outbox.queue(packet("")));                            // exactly 2 × limit
  while (queue.try_receive()) {
  }
  EXPECT_EQ(outbox.queued(), 0u);
  EXPECT_EQ(budgets.outbound->load(), 0u);

  // All sessions together: 4 × limit.
  auto [second, second_queue] = Outbox::create(budgets);
  auto [third, third_queue] = Outbox::create(budgets);
  const Packet half = packet(std::string(limit - 4, 'h'));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(outbox.queue(half));
    ASSERT_TRUE(second.queue(half));
  }
  EXPECT_FALSE(third.queue(packet("x")));
  EXPECT_EQ(third.queued(), 0u);
  EXPECT_EQ(budgets.outbound->load(), 4 * limit);
  while (queue.try_receive() || second_queue.try_receive()) {
  }

  // 96 slots, refused with empty budgets and nothing taken.
  const Packet small = packet("s");
  for (std::size_t i = 0; i < queue_slots; ++i) ASSERT_TRUE(outbox.queue(small));
  const std::uint64_t before = budgets.outbound->load();
  EXPECT_FALSE(outbox.queue(small));
  EXPECT_EQ(budgets.outbound->load(), before);
  queue.close();
  while (queue.try_receive()) {
  }
  EXPECT_FALSE(outbox.queue(small)) << "a closed queue refuses";
  EXPECT_EQ(budgets.outbound->load(), 0u);
  EXPECT_EQ(outbox.queued(), 0u);
}

// A session over a socket pair with short timings; the test plays the peer.
struct SessionPair {
  explicit SessionPair(Timings timings = {}, std::function<void(std::string_view)> hook = {}) {
    auto runtime = std::make_shared<Runtime>();
    
    runtime->timings = timings;
    runtime->on_thread_start = std::move(hook);
    auto sockets = platform::Socket::stream_pair();
    EXPECT_TRUE(sockets.ok());
    peer = std::move(sockets->second);
    EXPECT_TRUE(sockets->first.set_timeouts(timings.session_io, timings.session_io).ok());
    EXPECT_TRUE(peer.set_timeouts(2000ms, 2000ms).ok());
    auto [sender, receiver] = inbox();
    inbox_receiver = std::move(receiver);
    auto started = Session::start(std::move(sockets->first), {"peer", 3, {}, {}, false}, std::move(sender),
                                  budgets, runtime);
    EXPECT_TRUE(started.ok());
    session = std::move(started).value();
  }
  std::string read_peer(std::size_t n) {
    std::string out(n, '\0');
    std::size_t filled = 0;
    while (filled < n) {
      Result<std::size_t> got = peer.read_some(out.data() + filled, n - filled);
      if (!got.ok() || *got == 0) break;
      filled += *got;
    }
    out.resize(filled);
    return out;
  }
  std::vector<SessionEnd> wait_end() {
    EXPECT_TRUE(testing::eventually([&] { return session->ended(); }));
    return session->stop();
  }

  Budgets budgets = Budgets::create();
  platform::Socket peer;
  InboxReceiver inbox_receiver;
  std::unique_ptr<Session> session;
};

TEST(Session, WritesQueuedPacketsThenKeepalives) {
  Timings timings;
  timings.keepalive = 50ms;
  SessionPair pair(timings);
  ASSERT_TRUE(pair.session->outbox().queue(packet("hello")));
  EXPECT_EQ(pair.read_peer(9), frame_bytes("hello"));
  EXPECT_EQ(pair.read_peer(17), frame_bytes("[\"ping\",null]"));
  EXPECT_EQ(pair.session->outbox().queued(), 0u);
  EXPECT_EQ(pair.budgets.outbound->load(), 0u);
}

TEST(Session, ReaderFillsTheInboxAndEndsOnBadFrames) {
  SessionPair pair;
  ASSERT_TRUE(pair.peer.write_all(frame_bytes("[\"data\",{}]") + be32(0)).ok());
  const std::vector<SessionEnd> ends = pair.wait_end();
  std::optional<Incoming> first = pair.inbox_receiver.try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->frame, "[\"data\",{}]");
  EXPECT_EQ(first->serial, 3u);
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends[0].thread, "zt-peer-in");
  EXPECT_EQ(ends[0].reason.reason(), "frame size");
  first.reset();
  EXPECT_EQ(pair.budgets.inbound->load(), 0u);
}

TEST(Session, SilentPeerEndsAtTheSocketTimeout) {
  Timings timings;
  timings.session_io = 100ms;
  timings.keepalive = 10s;
  SessionPair pair(timings);
  ASSERT_TRUE(pair.peer.write_all(be32(10)).ok());
  const std::vector<SessionEnd> ends = pair.wait_end();
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends[0].reason.reason(), "read timed out");
}

TEST(Session, FullInboxEndsTheSession) {
  SessionPair pair;
  std::string frames;
  for (std::size_t i = 0; i <= inbox_slots; ++i) frames += frame_bytes("1");
  ASSERT_TRUE(pair.peer.write_all(frames).ok());
  const std::vector<SessionEnd> ends = pair.wait_end();
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends[0].reason.reason(), "inbox full");
  EXPECT_EQ(pair.inbox_receiver.size(), inbox_slots);
  while (pair.inbox_receiver.try_receive()) {
  }
  EXPECT_EQ(pair.budgets.inbound->load(), 0u);
}

TEST(Session, RaisedLimitAppliesToTheNextFrame) {
  SessionPair pair;
  const std::uint64_t limit = pair.budgets.current_limit();
  pair.budgets.raise_limit(limit + 1);
  pair.budgets.raise_limit(limit - 1);  // never lowered
  EXPECT_EQ(pair.budgets.current_limit(), limit + 1);
  std::thread writer([&] { (void)pair.peer.write_all(frame_bytes(std::string(limit + 1, ' '))); });
  EXPECT_TRUE(testing::eventually([&] { return pair.inbox_receiver.size() == 1; }));
  writer.join();
}

TEST(Session, EscapedExceptionBecomesPeerWorker) {
  SessionPair pair({}, [](std::string_view thread) {
    if (thread == "zt-peer-in") throw std::runtime_error("hook");
  });
  const std::vector<SessionEnd> ends = pair.wait_end();
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends[0].thread, "zt-peer-in");
  EXPECT_EQ(ends[0].reason.reason(), "peer worker");
}

}  // namespace
}  // namespace veloran::peers::transport
