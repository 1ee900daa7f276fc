/*
 * Tests the two uses of frames one level up: mesh messages, which carry a value under a single
 * key, and stored records, which may be either a frame or JSON text. A message goes through
 * encode_frame, frame_layout and decode_frame in that order and must come back unchanged, key
 * included. Stored bytes go to decode_record, which tells the two forms apart by the leading
 * magic. The tests also pin that sender and receiver agree on the length limit to the byte.
 */
#include "wire/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/json/canonical.h"
#include "samples.h"

namespace veloran::wire {
namespace {

using samples::Case;
using samples::hex_id;
using samples::outcome;
using samples::with;
using samples::without;

// ---- mesh messages ----

json::Value message(std::string key, json::Value payload) {
  return json::Object{{std::move(key), std::move(payload)}};
}

// There are three outcomes: a frame, no frame (the message is left to travel as JSON), or an
// error. Once the single key and, for bft, the kind select a frame, a malformed value is an error
// and does not fall back to JSON.
TEST(EncodeFrame, FramesOnlyRecordsAndVotes) {
  const json::Value vote = samples::vote();
  const json::Value proposal = with(vote, {"kind"}, "proposal");
  const json::Value record = samples::record({'a'}, {'a'});
  const std::uint64_t limit = 1 << 20;
  // A vote is framed only under the key bft and only as prepare or commit; two members give no
  // frame even though each would be framed alone.
  const std::vector<Case> rows = {
      {"not an object", json::Array{}, "payload"},
      {"empty object", json::Object{}, "none"},
      {"two members", json::Object{{"bft", vote}, {"record", record}}, "none"},
      {"bft proposal", message("bft", proposal), "none"},
      {"bft timeout", message("bft", with(vote, {"kind"}, "timeout")), "none"},
      {"bft without kind", message("bft", without(vote, {"kind"})), "none"},
      {"bft not an object", message("bft", "prepare"), "none"},
      {"vote under another name", message("vote", vote), "none"},
      {"bft prepare", message("bft", vote), "ZT8V"},
      {"bft commit", message("bft", with(vote, {"kind"}, "commit")), "ZT8V"},
      {"record", message("record", record), "ZT8R"},
      {"malformed vote is refused, not sent as JSON", message("bft", with(vote, {"height"}, 0)), "invalid vote"},
      {"malformed record is refused", message("record", without(record, {"block"})), "unexpected fields"},
      {"record not an object", message("record", 5), "expected object"},
  };
  for (const Case& row : rows) {
    Result<std::optional<std::string>> got = encode_frame(row.value, limit);
    // Folds the three outcomes into one word: the error's reason, "none", or the magic that starts
    // the frame.
    std::string seen = !got.ok() ? got.error().reason() : !got->has_value() ? "none" : (*got)->substr(0, 4);
    EXPECT_EQ(seen, row.expected) << row.name;
  }
}

// The key is not in the header, so decode_frame has to restore it from the kind of frame: bft for
// a vote, record for a record. Comparing whole messages catches a wrong key as well as a wrong
// value.
TEST(EncodeFrame, DecodeFrameGivesBackTheMessage) {
  const std::vector<Case> rows = {
      {"prepare", message("bft", samples::vote()), "ZT8V"},
      {"commit", message("bft", with(samples::vote(hex_id('9'), 3), {"kind"}, "commit")), "ZT8V"},
      {"record", message("record", samples::record({'c', 'a'}, {'a'})), "ZT8R"},
  };
  for (const Case& row : rows) {
    Result<std::optional<std::string>> frame = encode_frame(row.value, 1 << 20);
    ASSERT_TRUE(frame.ok() && frame->has_value()) << row.name << ": " << outcome(frame);
    Result<std::optional<Layout>> outline = frame_layout(**frame, 1 << 20);
    ASSERT_TRUE(outline.ok() && outline->has_value()) << row.name << ": " << outcome(outline);
    Result<json::Value> back = decode_frame(**frame, **outline);
    ASSERT_TRUE(back.ok()) << row.name << ": " << outcome(back);
    EXPECT_EQ(*back, row.value) << row.name;
    EXPECT_EQ(canonical(*back), canonical(row.value)) << row.name;
  }
}

// If encode_frame accepted more than frame_layout does, a node could send frames that its peers
// refuse; if it accepted less, it would refuse messages that fit. Both therefore count the
// expanded length with the envelope, 17 characters for a vote and 20 for a record.
TEST(EncodeFrame, LimitMatchesTheTransportLimitOnTheExpandedLength) {
  // Hides samples::Case inside this test, as these rows have no expected text.
  struct Case {
    std::string name;
    json::Value message;
  };
  const std::vector<Case> cases = {
      {"vote", message("bft", samples::vote())},
      {"record", message("record", samples::record({'a', 'b'}, {'b'}))},
  };
  for (const Case& c : cases) {
    Result<std::optional<std::string>> frame = encode_frame(c.message, 1 << 20);
    ASSERT_TRUE(frame.ok() && frame->has_value()) << c.name;
    Result<std::optional<Layout>> outline = frame_layout(**frame, 1 << 20);
    ASSERT_TRUE(outline.ok() && outline->has_value()) << c.name;
    // The largest limit the transport would refuse the frame under is refused here too.
    const std::uint64_t expanded = (*outline)->expanded;
    EXPECT_EQ(outcome(encode_frame(c.message, expanded)), "ok") << c.name;
    EXPECT_EQ(outcome(frame_layout(**frame, expanded)), "ok") << c.name;
    // One less than the expanded length must fail on both sides, each with its own reason. The raw
    // frame is still well below that limit, so frame_layout fails on the expanded length and not
    // on the frame's size.
    EXPECT_EQ(outcome(encode_frame(c.message, expanded - 1)), "frame size") << c.name;
    EXPECT_EQ(outcome(frame_layout(**frame, expanded - 1)), "expanded frame") << c.name;
    // A record's envelope of 20 is larger than each of these limits, and a vote's 17 is larger
    // than the first two. Subtracting it from an unsigned limit without a check would wrap to a
    // huge number and let the message through.
    for (std::uint64_t tiny : {0, 5, 19}) {
      EXPECT_EQ(outcome(encode_frame(c.message, tiny)), "frame size") << c.name << " limit " << tiny;
    }
  }
}

// ---- stored records ----

TEST(DecodeRecord, AcceptsJsonTextAndFrameAlike) {
  // Voters are listed out of order in the commit group, and both stored forms must still give back
  // the same value.
  const json::Value record = samples::record({'a', 'b', 'c'}, {'c', 'a'});
  Result<std::string> frame = encode_record(record);
  ASSERT_TRUE(frame.ok()) << outcome(frame);
  Result<json::Value> from_frame = decode_record(*frame, record_frame_limit);
  Result<json::Value> from_text = decode_record(canonical(record), record_frame_limit);
  ASSERT_TRUE(from_frame.ok()) << outcome(from_frame);
  ASSERT_TRUE(from_text.ok()) << outcome(from_text);
  EXPECT_EQ(*from_frame, record);
  EXPECT_EQ(*from_text, record);
  // Stored JSON need not be canonical.
  Result<json::Value> spaced = decode_record("  " + canonical(record) + "\n", record_frame_limit);
  EXPECT_EQ(outcome(spaced), "ok");
}

// Bytes that start with a frame magic are judged as a frame and are not retried as text. That is
// why a bare vote magic fails on its frame size, and why vote and attestation frames are refused
// by their format.
TEST(DecodeRecord, Table) {
  const json::Value record = samples::record({'a'}, {'a'});
  const std::string text = canonical(record);
  const std::string frame = *encode_record(record);
  const std::string vote_frame = *pack("ZT8V", samples::vote(), record_frame_limit);
  const std::string attestation = *wallet_attestation(
      json::Object{{"root", hex_id('e')}, {"reserve", 1}, {"votes", json::Object{{hex_id('a'), samples::signature(1)}}}},
      record_frame_limit);
  struct Case {
    std::string name;
    std::string bytes;
    std::uint64_t limit;
    std::string expected;
  };
  // A limit equal to the frame's own size passes the first check but not the second: each of the
  // two slots grows from 54483 bytes to 72644 characters, so the expanded text is 2 * 18161 - 8 =
  // 36314 longer than the frame. Text is measured as it stands, and its limit is inclusive. In the
  // last row voter b appears in commit without an entry in prepare, which a record does not allow.
  const std::vector<Case> cases = {
      {"frame", frame, record_frame_limit, "ok"},
      {"vote frame", vote_frame, record_frame_limit, "wire format"},
      {"attestation frame", attestation, record_frame_limit, "wire format"},
      {"bare vote magic", "ZT8V", record_frame_limit, "frame size"},
      {"frame longer than limit", frame, frame.size() - 1, "frame size"},
      {"frame expanded over limit", frame, frame.size(), "expanded frame"},
      {"broken frame", frame.substr(0, frame.size() - 1), record_frame_limit, "signature length"},
      {"text at limit", text, text.size(), "ok"},
      {"text over limit", text, text.size() - 1, "record size"},
      {"text with too many commas", text + std::string(100000, ','), record_frame_limit, "frame shape"},
      {"short text", "ZT8", record_frame_limit, "error"},
      {"text not a record", canonical(samples::vote()), record_frame_limit, "unexpected fields"},
      {"text missing prepare", canonical(with(record, {"commit", hex_id('b')}, "x")), record_frame_limit,
       "missing prepare"},
  };
  for (const Case& c : cases) {
    std::string got = outcome(decode_record(c.bytes, c.limit));
    // Rows that expect "error" accept any failure, so the wording of the JSON reader is not pinned
    // there.
    EXPECT_EQ(c.expected == "error" && got != "ok" ? "error" : got, c.expected) << c.name;
  }
}

TEST(DecodeRecord, StrictReaderRefusesDuplicateVoters) {
  const std::string voter = "\"" + hex_id('a') + "\":\"x\"";
  // The text is put together by hand so that one voter really stands twice under prepare. The
  // empty block is no obstacle, because the reader refuses the repeated key before the record's
  // members are looked at.
  const std::string text = "{\"block\":{},\"commit\":{" + voter + "},\"prepare\":{" + voter + "," + voter +
                           "},\"round\":0}";
  std::string got = outcome(decode_record(text, record_frame_limit));
  EXPECT_NE(got.find("duplicate key"), std::string::npos) << got;
}

}  // namespace
}  // namespace veloran::wire
