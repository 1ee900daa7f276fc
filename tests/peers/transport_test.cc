/*
 * Tests the transport from single frames up to running sessions. ScriptStream feeds read_frame
 * with prepared bytes, Outsiders does the same for peers that draw on the smaller share, and
 * SessionPair runs a real Session over a socket pair with the test as its peer. What ties them
 * together is the shared counters in Budgets: a permit adds to a counter while a frame or packet
 * is held and gives the amount back when it is destroyed. Many tests therefore end by releasing
 * what they hold and checking that the counters are back at zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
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

// Highest byte first, as in the frame prefix: 258 becomes 0, 0, 1, 2.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The prefix counts the payload only, not its own four bytes, so "hello" gives 9 bytes with a
// prefix of 5.
std::string frame_bytes(std::string_view payload) { return be32(static_cast<std::uint32_t>(payload.size())) + std::string(payload); }

// Bytes handed out `chunk` at a time; `after_read` runs after each read (to move a clock).
class ScriptStream final : public Stream {
 public:
  // The default chunk of 1 MiB means that a larger frame takes several reads even when a test does
  // not ask for trickling.
  explicit ScriptStream(std::string bytes, std::size_t chunk = 1 << 20) : bytes_(std::move(bytes)), chunk_(chunk) {}
  Result<std::size_t> read_some(char* buffer, std::size_t size) override {
    // When all bytes are handed out this gives 0, which stands for the end of the stream; the
    // tests expect read_frame to report that as "peer read deadline".
    const std::size_t n = std::min({size, chunk_, bytes_.size() - at_});
    bytes_.copy(buffer, n, at_);
    at_ += n;
    // Runs before the return, so a clock moved here has already moved when read_frame next looks
    // at it. It also runs after a read that gave nothing.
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

// Passes no share, so the frame is counted on budgets.inbound, the validators' side. Serial 7 and
// the name "peer" must come back in the frame.
Result<Incoming> read_one(std::string bytes, const Budgets& budgets, const Clock& clock = Clock::system()) {
  ScriptStream stream(std::move(bytes));
  return read_frame(stream, 7, "peer", budgets, clock, 60s);
}

TEST(Data, EncodesEnvelopeAndRefusesByLimit) {
  const json::Value message = json::Object{{"x", std::string(10, 'a')}};
  const std::string text = canonical(message);  // {"x":"aaaaaaaaaa"}
  // The envelope adds 9 bytes: 8 for ["data", and 1 for the closing bracket. So text.size() + 9 is
  // the smallest limit that fits, and with the 4-byte prefix the packet measures text.size() + 13.
  // The limit counts the payload without the prefix.
  Result<Packet> exact = data(message, text.size() + 9, false);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(**exact, frame_bytes("[\"data\"," + text + "]"));
  EXPECT_EQ((*exact)->size(), text.size() + 13);
  EXPECT_EQ(outcome(data(message, text.size() + 8, false)), "frame size");
  for (const bool compact : {false, true}) {
    // The limit of 1000 is ample, so the refusal is about the kind of value: an array or a bare
    // string is not accepted as a message.
    EXPECT_EQ(outcome(data(json::Array{1}, 1000, compact)), "payload");
    EXPECT_EQ(outcome(data("text", 1000, compact)), "payload");
  }
}

TEST(ReadFrame, LengthLimitsAndStreamEnds) {
  const Budgets budgets = Budgets::create();
  // The limit can only go up, so raising it to 0 leaves the starting value in force.
  budgets.raise_limit(0);
  const std::uint64_t limit = budgets.current_limit();
  struct Row {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::string at_limit = be32(static_cast<std::uint32_t>(limit)) + std::string(limit, ' ');
  // The rows come in pairs around each bound: the limit and one above it, 99999 brackets and
  // 100000. Two zero bytes need the explicit length, as a plain literal would end at the first.
  // "ZT8" is one byte short of the 4-byte marks that start a compact frame, so it is read as an
  // ordinary payload.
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
      // The permit covers exactly the payload while `frame` lives. It is given back at the end of
      // each round, so every row starts from zero, and the check after the loop covers the rows
      // that failed as well.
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
  // Two frames at the limit use up the inbound budget of 2 × limit, so even a single further byte
  // is refused until one of them is released.
  for (int i = 0; i < 2; ++i) {
    Result<Incoming> frame = read_one(big, budgets);
    ASSERT_TRUE(frame.ok());
    held.push_back(std::move(frame).value());
  }
  EXPECT_EQ(budgets.inbound->load(), 2 * limit);
  EXPECT_EQ(outcome(read_one(frame_bytes("x"), budgets)), "inbox full");
  // Destroying the frames is all it takes to return their budget, since each Incoming owns its
  // permit.
  held.clear();
  EXPECT_EQ(budgets.inbound->load(), 0u);
  EXPECT_EQ(outcome(read_one(frame_bytes("x"), budgets)), "ok");
}

TEST(ReadFrame, CompactFrameHoldsItsExpandedLength) {
  const Budgets budgets = Budgets::create();
  const std::uint64_t limit = budgets.current_limit();
  // A one-slot record frame: expanded to 72644 + header + 20 bytes.
  const std::string header = "{}";
  // The payload is the mark, a header length of 2, the header "{}" and one slot. The permit is for
  // the expanded size, here 72644 + 2 + 20 = 72666, not for the bytes that came over the wire.
  const std::string record = "ZT8R" + be32(2) + header + std::string(wire::slot_size, 's');
  Result<Incoming> frame = read_one(frame_bytes(record), budgets);
  ASSERT_TRUE(frame.ok());
  ASSERT_TRUE(frame->layout.has_value());
  EXPECT_EQ(frame->permit.amount(), 72644u + 2 + 20);
  // Fill the budget up to just under what the expanded frame needs.
  std::optional<Permit> filler = Permit::take(budgets.inbound, 2 * limit - budgets.inbound->load() - record.size(), 2 * limit);
  ASSERT_TRUE(filler.has_value());
  // The filler leaves room for exactly record.size() bytes. The payload itself can thus be read,
  // and the refusal comes at the second step, when the permit has to grow to the expanded length.
  EXPECT_EQ(outcome(read_one(frame_bytes(record), budgets)), "expanded inbox");
  // Assigning a failure destroys the frame held in `frame`, and its permit with it.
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
    // The stream has 6 bytes, one per read. The jump after the fifth read puts only the last byte
    // beyond the 60 s, so the test shows that a complete frame is still refused when it ends late.
    if (++reads == 5) time.advance(61s);
  };
  EXPECT_EQ(outcome(read_frame(late, 1, "p", budgets, clock, 60s)), "peer read deadline");
  ScriptStream in_time(frame_bytes("ab"), 1);
  // Six reads of 9 s make 54 s, inside the 60 s, so the same frame passes.
  in_time.after_read = [&] { time.advance(9s); };
  EXPECT_EQ(outcome(read_frame(in_time, 1, "p", budgets, clock, 60s)), "ok");
  EXPECT_EQ(budgets.inbound->load(), 0u);
}

// Frames of peers that are not active validators draw on a share of their own. The
// session is closing unless a test says otherwise, so a full share ends a read at once.
struct Outsiders {
  Budgets budgets = Budgets::create();
  std::uint64_t limit = budgets.current_limit();
  // Three bounds on one share: with the values checked below, a frame may hold 1 MiB, a session 2
  // MiB and all outsiders together 8 MiB.
  std::uint64_t frame_max = limit / outsider_frame_divisor;
  std::uint64_t session_max = limit / outsider_session_divisor;
  std::uint64_t total_max = limit / outsiders_divisor;
  Counter session = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(true);
  // Must stay below `session` and `closing`: members are initialised in the order of their
  // declaration, and the share copies both pointers. A test can change the flag through `closing`,
  // since the share points to the same one.
  Share share{std::make_shared<std::atomic<bool>>(true), session, closing};

  // Reads the bytes as a frame of `session`, `chunk` bytes per read; the most the
  // outsiders' counter held after any read goes to `peak`.
  Result<Incoming> read(std::string bytes, std::size_t chunk = 1 << 20, const Share* other = nullptr) {
    ScriptStream stream(std::move(bytes), chunk);
    // Starts again for each frame, so `peak` tells of the latest read() alone.
    peak = 0;
    stream.after_read = [&] { peak = std::max(peak, budgets.outsiders->load()); };
    // `other` stands for a second session: it brings its own session counter, while the counter
    // for all outsiders stays the one in `budgets`.
    return read_frame(stream, 7, "outsider", budgets, Clock::system(), 60s, other ? other : &share);
  }
  std::uint64_t peak = 0;
};

TEST(OutsiderFrame, SizesAndTheShareTheyDrawOn) {
  Outsiders o;
  EXPECT_EQ(o.frame_max, 1048576u);
  EXPECT_EQ(o.session_max, 2097152u);
  EXPECT_EQ(o.total_max, 8388608u);
  struct Row {
    std::string name;
    std::string bytes;
    std::string expected;
    std::uint64_t held;  // on both counters while the frame is kept
  };
  // A frame one byte too large for an outsider is not refused by its prefix, but when its permit
  // would have to grow past 1 MiB; only a length above the general limit fails at once as "frame
  // size". A failed row must leave 0 on both counters, including what had been taken along the
  // way.
  const std::vector<Row> rows = {
      {"largest outsider frame", frame_bytes(std::string(o.frame_max, ' ')), "ok", o.frame_max},
      {"one byte more, once its bytes came", frame_bytes(std::string(o.frame_max + 1, ' ')), "inbox full", 0},
      {"above the limit is still frame size", be32(static_cast<std::uint32_t>(o.limit + 1)), "frame size", 0},
      {"small frame", frame_bytes("[\"data\",{}]"), "ok", 11},
      {"compact frame holds its expanded length",
       frame_bytes("ZT8R" + be32(2) + "{}" + std::string(wire::slot_size, 's')), "ok", 72644u + 2 + 20},
      {"shape is still checked", frame_bytes(std::string(100000, '[')), "frame shape", 0},
  };
  for (const Row& row : rows) {
    Result<Incoming> frame = o.read(row.bytes);
    EXPECT_EQ(outcome(frame), row.expected) << row.name;
    // An outsider's frame is counted twice, on the counter of all outsiders and on that of its
    // session, and both must rise and fall together.
    EXPECT_EQ(o.budgets.outsiders->load(), row.held) << row.name;
    EXPECT_EQ(o.session->load(), row.held) << row.name;
    EXPECT_EQ(o.budgets.inbound->load(), 0u) << row.name << ": the validators' share is untouched";
    frame = fail("released");
    EXPECT_EQ(o.budgets.outsiders->load(), 0u) << row.name;
    EXPECT_EQ(o.session->load(), 0u) << row.name;
  }
}

TEST(OutsiderFrame, PermitsGrowWithTheBytesThatArrived) {
  Outsiders o;
  // Announced and then nothing: only the first step is held, whatever the length.
  for (const std::uint64_t announced : {o.frame_max, o.limit}) {
    // Three bytes arrive, then the stream ends. The second length is far above what an outsider
    // may send, yet it ends the same way, because the size is tested only as bytes come in.
    EXPECT_EQ(outcome(o.read(be32(static_cast<std::uint32_t>(announced)) + "abc")), "peer read deadline");
    EXPECT_EQ(o.peak, outsider_first_step) << announced;
    EXPECT_EQ(o.budgets.outsiders->load(), 0u);
  }
  // Trickled in 1000-byte reads: never more than twice what arrived, plus the old
  // buffer while it is copied into the larger one.
  std::uint64_t arrived = 0;
  std::uint64_t worst = 0;
  ScriptStream stream(frame_bytes(std::string(o.frame_max, 'x')), 1000);
  stream.after_read = [&] {
    // Adds a full chunk per read even if the last one brings less, so `arrived` is an upper count.
    // The first step is held before any payload has come, which is why the bound below is never
    // under it.
    arrived += 1000;
    const std::uint64_t held = o.budgets.outsiders->load();
    worst = std::max(worst, held);
    EXPECT_LE(held, std::max(outsider_first_step, 2 * arrived)) << "after " << arrived << " bytes";
  };
  Result<Incoming> frame = read_frame(stream, 7, "outsider", o.budgets, Clock::system(), 60s, &o.share);
  ASSERT_EQ(outcome(frame), "ok");
  EXPECT_EQ(frame->frame.size(), o.frame_max);
  EXPECT_EQ(frame->permit.amount(), o.frame_max);
  EXPECT_EQ(frame->frame.capacity(), o.frame_max) << "the buffer holds no more than its permit";
  // Samples are taken after reads, when no copy is under way, so the highest is the frame's own
  // size and nothing for a second buffer.
  EXPECT_EQ(worst, o.frame_max);
}

TEST(OutsiderFrame, SessionAndTotalCaps) {
  Outsiders o;
  const std::string largest = frame_bytes(std::string(o.frame_max, ' '));
  // One session: its frames held in the inbox count until its cap.
  std::vector<Incoming> held;
  // 1 MiB, 512 KiB and the first step add up to more than 1.5 MiB, so less than 512 KiB is left
  // under the session's 2 MiB and another frame of 1 MiB cannot fit.
  for (const std::uint64_t size : {o.frame_max, o.frame_max / 2, outsider_first_step}) {
    Result<Incoming> frame = o.read(frame_bytes(std::string(size, ' ')));
    ASSERT_EQ(outcome(frame), "ok") << size;
    held.push_back(std::move(frame).value());
  }
  EXPECT_EQ(outcome(o.read(largest)), "inbox full") << "the session's cap";
  EXPECT_LE(o.peak, o.session_max);
  EXPECT_EQ(o.session->load(), o.frame_max + o.frame_max / 2 + outsider_first_step);
  held.clear();

  // All sessions together: the total, however many sessions there are.
  std::vector<Share> sessions;
  Result<Incoming> frame = fail("none yet");
  // Each round plays a new session with a counter of its own at zero, so no session cap is reached
  // and only the common total can stop the loop. The bound of 20 ends it should the total never
  // refuse.
  do {
    sessions.push_back({o.share.outsider, std::make_shared<std::atomic<std::uint64_t>>(0), o.closing});
    frame = o.read(largest, 1 << 20, &sessions.back());
    EXPECT_LE(o.peak, o.total_max);
    if (frame.ok()) held.push_back(std::move(frame).value());
  } while (frame.ok() && sessions.size() < 20);
  EXPECT_EQ(outcome(frame), "inbox full");
  // Seven frames hold 7 MiB. The eighth would need 512 KiB for its old buffer and 1 MiB for the
  // new one at the same time, 8.5 MiB in all against a total of 8 MiB.
  EXPECT_EQ(held.size(), 7u) << "the last growth of an 8th frame would need the old buffer too";
  // Outsiders filling their share leave the validators' share whole.
  std::vector<Incoming> validators;
  for (int i = 0; i < 2; ++i) {
    Result<Incoming> full = read_one(frame_bytes(std::string(o.limit, 'v')), o.budgets);
    ASSERT_EQ(outcome(full), "ok");
    validators.push_back(std::move(full).value());
  }
  EXPECT_EQ(o.budgets.inbound->load(), 2 * o.limit);
  held.clear();
  validators.clear();
  EXPECT_EQ(o.budgets.outsiders->load(), 0u);
  EXPECT_EQ(o.budgets.inbound->load(), 0u);
}

TEST(OutsiderFrame, ExpandedLengthCountsOnTheSessionCap) {
  Outsiders o;
  const std::string record = "ZT8R" + be32(2) + "{}" + std::string(wire::slot_size, 's');
  // Leaves 100 bytes more than the record itself under the session's cap: enough to read the
  // payload, not enough for its expanded length of 72666. The common total is almost unused, so
  // the refusal is the session's.
  std::optional<Permit> filler = Permit::take(o.session, o.session_max - record.size() - 100, o.session_max);
  ASSERT_TRUE(filler.has_value());
  EXPECT_EQ(outcome(o.read(frame_bytes(record))), "expanded inbox");
  filler.reset();
  EXPECT_EQ(o.session->load(), 0u);
  EXPECT_EQ(o.budgets.outsiders->load(), 0u);
}

TEST(OutsiderFrame, WaitForTheShareEndsAtTheDeadline) {
  Outsiders o;
  // With `closing` false a reader that finds the share full waits for room instead of giving up.
  // Nothing is released here, so the wait lasts until the 1 s deadline, in real time as the system
  // clock is used.
  o.closing->store(false);
  std::optional<Permit> others = Permit::take(o.budgets.outsiders, o.total_max, o.total_max);
  ScriptStream stream(frame_bytes("[\"data\",{}]"));
  EXPECT_EQ(outcome(read_frame(stream, 7, "outsider", o.budgets, Clock::system(), 1s, &o.share)), "inbox full");
  EXPECT_EQ(o.session->load(), 0u);
  others.reset();
  EXPECT_EQ(o.budgets.outsiders->load(), 0u);
}

TEST(Permit, RefusesOverflowAndMaximum) {
  // Starts 5 below the largest value. Taking 6 would wrap round to 0 and look like a small sum, so
  // it must be refused; taking 5 lands exactly on the maximum and is allowed.
  const Counter counter = std::make_shared<std::atomic<std::uint64_t>>(UINT64_MAX - 5);
  EXPECT_FALSE(Permit::take(counter, 6, UINT64_MAX).has_value());
  std::optional<Permit> five = Permit::take(counter, 5, UINT64_MAX);
  ASSERT_TRUE(five.has_value());
  // increase() takes the new total, not the difference: from 5 to 6 is one more than the counter
  // can hold, and the refused call leaves the permit at 5.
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
  // An empty payload still costs its 4-byte prefix, which is just what was left.
  EXPECT_TRUE(outbox.queue(packet("")));                            // exactly 2 × limit
  // Each received item is dropped at once, and that returns its bytes to the session's count and
  // to the common one.
  while (queue.try_receive()) {
  }
  EXPECT_EQ(outbox.queued(), 0u);
  EXPECT_EQ(budgets.outbound->load(), 0u);

  // All sessions together: 4 × limit.
  auto [second, second_queue] = Outbox::create(budgets);
  auto [third, third_queue] = Outbox::create(budgets);
  // With the prefix this packet is exactly `limit` bytes, so two of them fill one session and four
  // fill the common budget.
  const Packet half = packet(std::string(limit - 4, 'h'));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(outbox.queue(half));
    ASSERT_TRUE(second.queue(half));
  }
  // The third session has nothing queued, so only the common budget can refuse here; its own count
  // must not keep anything from the attempt.
  EXPECT_FALSE(third.queue(packet("x")));
  EXPECT_EQ(third.queued(), 0u);
  EXPECT_EQ(budgets.outbound->load(), 4 * limit);
  while (queue.try_receive() || second_queue.try_receive()) {
  }

  // 96 slots, refused with empty budgets and nothing taken.
  const Packet small = packet("s");
  // These packets are 5 bytes each, far below both budgets, so the refusal after the loop comes
  // from the number of slots.
  for (std::size_t i = 0; i < queue_slots; ++i) ASSERT_TRUE(outbox.queue(small));
  const std::uint64_t before = budgets.outbound->load();
  EXPECT_FALSE(outbox.queue(small));
  EXPECT_EQ(budgets.outbound->load(), before);
  // Closing stops new packets, but those already queued can still be received, and it is the
  // draining that brings both counts back to zero.
  queue.close();
  while (queue.try_receive()) {
  }
  EXPECT_FALSE(outbox.queue(small)) << "a closed queue refuses";
  EXPECT_EQ(budgets.outbound->load(), 0u);
  EXPECT_EQ(outbox.queued(), 0u);
}

// A session over a socket pair with short timings; the test plays the peer.
struct SessionPair {
  explicit SessionPair(Timings timings = {}, std::function<void(std::string_view)> hook = {}, bool outsider = false) {
    // Timings and hook are set before Session::start, since the session's threads may use them as
    // soon as they run.
    auto runtime = std::make_shared<Runtime>();
    runtime->timings = timings;
    runtime->on_thread_start = std::move(hook);
    auto sockets = platform::Socket::stream_pair();
    EXPECT_TRUE(sockets.ok());
    peer = std::move(sockets->second);
    // The session's end gets the timeout under test, while the test's end waits up to 2 s, so a
    // read from a silent session fails instead of hanging.
    EXPECT_TRUE(sockets->first.set_timeouts(timings.session_io, timings.session_io).ok());
    EXPECT_TRUE(peer.set_timeouts(2000ms, 2000ms).ok());
    auto [sender, receiver] = inbox();
    inbox_receiver = std::move(receiver);
    auto started = Session::start(std::move(sockets->first), {"peer", 3, {}, {}, false, outsider}, std::move(sender),
                                  budgets, runtime);
    EXPECT_TRUE(started.ok());
    session = std::move(started).value();
  }
  // Gathers pieces until `n` bytes are there. On a timeout, an error or the end of the stream it
  // returns what it has, so the caller's comparison fails and shows the bytes received.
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
  // For sessions that end by themselves: it waits for that first and calls stop() only to collect
  // the reasons, so stopping cannot be taken for the cause. The tests look at the first entry.
  std::vector<SessionEnd> wait_end() {
    EXPECT_TRUE(testing::eventually([&] { return session->ended(); }));
    return session->stop();
  }

  Budgets budgets = Budgets::create();
  platform::Socket peer;
  InboxReceiver inbox_receiver;
  // Declared last and so destroyed first, while the budgets, the peer's socket and the inbox
  // receiver that it works with still exist.
  std::unique_ptr<Session> session;
};

TEST(Session, WritesQueuedPacketsThenKeepalives) {
  Timings timings;
  timings.keepalive = 50ms;
  SessionPair pair(timings);
  ASSERT_TRUE(pair.session->outbox().queue(packet("hello")));
  // 4 bytes of prefix and 5 of payload; the ping after it has 13 bytes of payload and so 17 in
  // all. With a keepalive of 50 ms it comes well within the 2 s read timeout.
  EXPECT_EQ(pair.read_peer(9), frame_bytes("hello"));
  EXPECT_EQ(pair.read_peer(17), frame_bytes("[\"ping\",null]"));
  EXPECT_EQ(pair.session->outbox().queued(), 0u);
  EXPECT_EQ(pair.budgets.outbound->load(), 0u);
}

TEST(Session, ReaderFillsTheInboxAndEndsOnBadFrames) {
  SessionPair pair;
  // A good frame followed by a zero length in one write. The first must stay readable in the inbox
  // although the second ends the session.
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
  // The peer announces 10 bytes and sends none, so the reader is stopped by the 100 ms socket
  // timeout. The long keepalive keeps pings out of this test.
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
  // One frame more than the inbox has slots, and nobody empties it. The last frame ends the
  // session, and those before it stay in the inbox with their permits until they are taken out.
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
  // Written from a thread of its own, since a frame this large need not fit into the socket's
  // buffer and the write then lasts until the session has read enough. It must be joined before
  // `pair`, which it uses, is destroyed.
  std::thread writer([&] { (void)pair.peer.write_all(frame_bytes(std::string(limit + 1, ' '))); });
  EXPECT_TRUE(testing::eventually([&] { return pair.inbox_receiver.size() == 1; }));
  writer.join();
}

TEST(Session, StandingDecidesTheShareOfEachNextFrame) {
  SessionPair pair({}, {}, true);
  const std::uint64_t limit = pair.budgets.current_limit();
  ASSERT_TRUE(pair.peer.write_all(frame_bytes("[\"data\",{\"a\":1}]")).ok());
  ASSERT_TRUE(testing::eventually([&] { return pair.inbox_receiver.size() == 1; }));
  // The payload ["data",{"a":1}] has 16 bytes. The frame is left in the inbox on purpose, so that
  // its permit can be watched while the session's standing changes.
  EXPECT_EQ(pair.budgets.outsiders->load(), 16u);
  // Now a validator: the next frame may be as large as the limit, on the validators'
  // share, while the earlier frame keeps its outsider permit.
  pair.session->set_outsider(false);
  std::thread writer([&] { (void)pair.peer.write_all(frame_bytes(std::string(limit, ' '))); });
  ASSERT_TRUE(testing::eventually([&] { return pair.inbox_receiver.size() == 2; }));
  writer.join();
  // The two frames sit on different counters: the permit stays with the share it was taken from,
  // and changing the standing does not move it.
  EXPECT_EQ(pair.budgets.inbound->load(), limit);
  EXPECT_EQ(pair.budgets.outsiders->load(), 16u);
  while (pair.inbox_receiver.try_receive()) {
  }
  EXPECT_EQ(pair.budgets.inbound->load(), 0u);
  EXPECT_EQ(pair.budgets.outsiders->load(), 0u);
  // No longer one: a frame above the outsiders' size ends the session.
  pair.session->set_outsider(true);
  std::thread oversize(
      [&] { (void)pair.peer.write_all(frame_bytes(std::string(limit / outsider_frame_divisor + 1, ' '))); });
  const std::vector<SessionEnd> ends = pair.wait_end();
  oversize.join();
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends[0].reason.reason(), "inbox full");
  EXPECT_EQ(pair.budgets.outsiders->load(), 0u);
}

TEST(Session, OutsiderWaitsForItsShareInsteadOfEnding) {
  SessionPair pair({}, {}, true);
  ASSERT_TRUE(pair.peer.set_timeouts(2000ms, 60s).ok());  // the sender is held back meanwhile
  const std::uint64_t frame_max = pair.budgets.current_limit() / outsider_frame_divisor;
  const auto frame_of = [](std::uint64_t size, char fill) { return frame_bytes(std::string(size, fill)); };
  // 1 MiB and 512 KiB delivered and not released: the next 512 KiB frame would need
  // more than the session's 2 MiB at its last growth, so its reader waits holding 256 KiB.
  // It holds as much while it still reads the bytes of that step, so the counts must
  // stand for a while before the reader is taken to be waiting.
  const auto waiting = [&](std::size_t queued, std::uint64_t kept) {
    // The waiting reader holds a quarter of 1 MiB, 256 KiB, on top of the frames kept. Its next
    // step needs 512 KiB beside that buffer: 1.5 + 0.25 + 0.5 MiB is more than the session's 2
    // MiB.
    const auto held = [&] {
      return pair.inbox_receiver.size() == queued && pair.budgets.outsiders->load() == kept + frame_max / 4;
    };
    std::optional<std::chrono::steady_clock::time_point> since;
    return testing::eventually([&] {
      // Any change in the counts starts the 300 ms anew, so a reader that is merely passing
      // through this state is not taken for a waiting one.
      if (!held()) {
        since.reset();
        return false;
      }
      if (!since) since = std::chrono::steady_clock::now();
      return std::chrono::steady_clock::now() - *since >= 300ms;
    });
  };
  std::thread first([&] {
    (void)pair.peer.write_all(frame_of(frame_max, 'a') + frame_of(frame_max / 2, 'b') + frame_of(frame_max / 2, 'c'));
  });
  ASSERT_TRUE(waiting(2, frame_max + frame_max / 2));
  EXPECT_FALSE(pair.session->ended());
  // Emptying the inbox gives back 1.5 MiB, and the reader then finishes the third frame without
  // any other signal from the test.
  while (pair.inbox_receiver.try_receive()) {
  }
  ASSERT_TRUE(testing::eventually([&] { return pair.inbox_receiver.size() == 1; }));
  first.join();
  // Held on purpose: its 512 KiB stay counted in the second round. Frame 'd' then just fits, as
  // 0.5 + 0.5 + 1 MiB is exactly 2 MiB at its last step, and 'e' has to wait at 256 KiB.
  std::optional<Incoming> kept = pair.inbox_receiver.try_receive();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->frame, std::string(frame_max / 2, 'c'));
  // Waiting again, stopping the session ends the wait.
  std::thread second([&] { (void)pair.peer.write_all(frame_of(frame_max, 'd') + frame_of(frame_max, 'e')); });
  ASSERT_TRUE(waiting(1, frame_max / 2 + frame_max));
  // Here stop() is called while the session is still running; it has to wake the waiting reader,
  // whose read then ends as it would with a full share.
  const std::vector<SessionEnd> ends = pair.session->stop();
  second.join();
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends[0].reason.reason(), "inbox full");
  kept.reset();
  while (pair.inbox_receiver.try_receive()) {
  }
  EXPECT_EQ(pair.budgets.outsiders->load(), 0u);
  EXPECT_EQ(pair.budgets.inbound->load(), 0u);
}

TEST(Session, EscapedExceptionBecomesPeerWorker) {
  // The exception is thrown on the reader's own thread. If it left that thread uncaught, the whole
  // test program would be terminated; the session has to turn it into an ordinary end with a
  // reason.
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
