/*
 * Tests the binary frame that carries votes and record certificates: a 4-byte magic, a 4-byte
 * header length, the value's canonical JSON with its signatures emptied, then the raw signatures
 * in slots of one fixed size. The layout function judges a frame by its prefix and length alone,
 * and the header end and vote flag it reports are what unpack needs to parse the header and put
 * the signatures back. In the other direction, pack takes the signatures out in voter order and
 * decodes them into slots. Many tests are tables that compare the error reason, or "ok", and
 * several rows break two rules at once to pin which check comes first.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "lib/json/canonical.h"
#include "samples.h"

namespace veloran::wire {
namespace {

using samples::blob;
using samples::Case;
using samples::hex_id;
using samples::outcome;
using samples::signature;
using samples::with;
using samples::without;

// As a limit this lets every length through, so a row fails for the rule it names and not for its
// size. It is also the ceiling that the 64-bit sums are tested against.
constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

// The header of a packed value: its canonical JSON with every signature emptied.
std::string header_of(const std::string& frame) {
  // The wrapped flag must be true, since layout refuses a vote frame without it. The header end
  // counts from the start of the frame, so the prefix comes off to give the header's length: for
  // the header "{}" it is 10, and 10 - 8 leaves 2. A frame that layout refuses yields an empty
  // string, so the comparison in the calling test fails.
  Result<Layout> outline = layout(frame, no_limit, true);
  return outline.ok() ? frame.substr(prefix_size, outline->header_end - prefix_size) : "";
}

// The index runs through all slots of the frame without a break, so in a record the first commit
// slot follows the last prepare slot. A start beyond the end of the frame makes substr throw,
// while a cut-off last slot comes back shorter and fails the comparison.
std::string slot(const std::string& frame, std::size_t header_end, std::size_t index) {
  return frame.substr(header_end + index * slot_size, slot_size);
}

// ---- layout ----

struct LayoutRow {
  std::string name;
  std::string frame;
  std::uint64_t limit;
  // True asks for the expanded length as a mesh message, envelope included; false asks for the
  // value's own JSON text. Votes are accepted only with true, records with either.
  bool wrapped;
  std::string expected;
  // The initializers in the rows give the header end, the expanded length and the vote flag, in
  // that order.
  Layout result = {};  // checked when expected is "ok"
};

// Pins the order of the checks: frame size, magic, header length, whole slots, the vote's own
// bounds, and last the expanded length. Callers see only the first failure, so swapping two checks
// changes the reason reported for a frame that breaks both rules.
TEST(Layout, ChecksInOrder) {
  // Plain filler instead of JSON is enough here, because layout measures the header and does not
  // parse it.
  const std::string header(300, 'h');
  const std::string record2 = samples::frame("ZT8R", header, 2);
  const std::string vote1024 = samples::frame("ZT8V", std::string(1024, 'h'), 1);
  // The expanded length is the header plus 72644 characters of base64 for each slot; the quotes
  // around each text are already in the header. Wrapping adds the envelope: ["data",{"bft":...}]
  // costs 17 characters and ["data",{"record":...}] costs 20. For the record with a 300-byte
  // header and two slots that makes 300 + 2 * 72644 = 145588 unwrapped and 145608 wrapped. Limits
  // are inclusive, so each pair of rows tries the exact length and one less.
  const std::vector<LayoutRow> rows = {
      {"empty", "", no_limit, true, "frame size"},
      {"seven bytes", std::string("ZT8R\0\0\0", 7), no_limit, true, "frame size"},
      {"longer than limit, before magic", samples::frame("ABCD", "{}", 1), 54492, true, "frame size"},
      {"unknown magic", samples::frame("ZT8X", "{}", 1), no_limit, true, "wire format"},
      {"vote without wrapped flag", samples::frame("ZT8V", "{}", 1), no_limit, false, "wire format"},
      {"attestation wrapped", samples::frame("ZT9A", "{}", 1), no_limit, true, "wire format"},
      {"attestation unwrapped", samples::frame("ZT9A", "{}", 1), no_limit, false, "wire format"},
      {"magic before header length", samples::frame("ZT9A", 0xffffffff, "{}", 0), no_limit, true, "wire format"},
      {"header length field beyond frame", samples::frame("ZT8R", 0xffffffff, "{}", 1), no_limit, true,
       "header length"},
      {"header one byte beyond frame", samples::frame("ZT8R", 3, "{}", 0), no_limit, true, "header length"},
      {"header end at frame end", samples::frame("ZT8R", "{}", 0), no_limit, true, "signature length"},
      {"two slots and one byte", samples::frame("ZT8R", "{}", 2) + "x", no_limit, true, "signature length"},
      {"partial slot only", samples::frame("ZT8R", "{}", 1).substr(0, 5000), no_limit, true,
       "signature length"},
      {"vote partial slot before vote length", samples::frame("ZT8V", std::string(1025, 'h'), 1) + "x",
       no_limit, true, "signature length"},
      {"vote header 1025", samples::frame("ZT8V", std::string(1025, 'h'), 1), no_limit, true, "vote length"},
      {"vote with two slots", samples::frame("ZT8V", "{}", 2), no_limit, true, "vote length"},
      {"vote header 1024", vote1024, no_limit, true, "ok", {8 + 1024, 1024 + 72644 + 17, true}},
      {"record unwrapped", record2, no_limit, false, "ok", {308, 300 + 145288, false}},
      {"record wrapped", record2, no_limit, true, "ok", {308, 300 + 145308, false}},
      {"expanded at unwrapped limit", record2, 300 + 145288, false, "ok", {308, 300 + 145288, false}},
      {"expanded over unwrapped limit", record2, 300 + 145288 - 1, false, "expanded frame"},
      {"expanded at wrapped limit", record2, 300 + 145308, true, "ok", {308, 300 + 145308, false}},
      {"envelope over limit", record2, 300 + 145308 - 1, true, "expanded frame"},
      {"vote envelope over limit", vote1024, 1024 + 72644 + 17 - 1, true, "expanded frame"},
  };
  for (const LayoutRow& row : rows) {
    Result<Layout> got = layout(row.frame, row.limit, row.wrapped);
    EXPECT_EQ(outcome(got), row.expected) << row.name;
    // The result may be read only on success, and a row that expects an error has no layout worth
    // comparing.
    if (got.ok() && row.expected == "ok") {
      EXPECT_EQ(*got, row.result) << row.name;
    }
  }
}

TEST(Layout, ExpandedLengthBeyond64BitsIsRefused) {
  // layout reads only the 8-byte prefix and judges the rest by its length, so a view
  // that claims more bytes than it holds stands for a frame no machine could hold.
  const std::uint64_t fits = no_limit / slot_text_size;  // most slots whose texts fit 64 bits
  // With 72644 characters per text, 56643 are left over. That is too little for one more slot, but
  // leaves room for a header that brings the sum exactly to the 64-bit maximum.
  const std::uint64_t spare = no_limit - fits * slot_text_size;
  struct Row {
    std::string name;
    std::uint64_t slots;
    std::uint32_t header;
    bool wrapped;
    std::string expected;
  };
  // Each row overflows at a different step of the sum: slots times text size, then the header,
  // then the 20-character envelope. A header of spare - 10 still fits by itself and goes over by
  // 10 once the envelope is added; spare - 20 ends exactly on the maximum. An unchecked sum would
  // wrap to a small number and pass the limit.
  const std::vector<Row> rows = {
      {"slots times text size", fits + 1, 0, false, "signature count"},
      {"plus header", fits, 0xffffffff, false, "expanded length"},
      {"plus envelope", fits, static_cast<std::uint32_t>(spare - 10), true, "expanded length"},
      {"largest that fits", fits, static_cast<std::uint32_t>(spare - 20), true, "ok"},
  };
  for (const Row& row : rows) {
    const std::string prefix = samples::frame("ZT8R", row.header, "", 0);
    // The slot count exists only in the claimed length. The product itself stays within 64 bits,
    // because a raw slot is shorter than its text.
    const std::string_view claimed(prefix.data(), prefix_size + row.header + row.slots * slot_size);
    Result<Layout> got = layout(claimed, no_limit, row.wrapped);
    EXPECT_EQ(outcome(got), row.expected) << row.name;
    if (got.ok()) {
      // The only row that succeeds was built to reach the maximum, which also shows that the limit
      // is inclusive at the very top.
      EXPECT_EQ(got->expanded, no_limit) << row.name;
    }
  }
}

// The answer has three outcomes: no frame at all, a broken frame, or a layout. Once the first four
// bytes are a vote or record magic, the payload is held to the frame rules and no longer passes as
// something else, so the bare magic is an error while its first three bytes are not.
TEST(FrameLayout, TellsFramesFromOtherPayloads) {
  const std::string vote = samples::frame("ZT8V", "{}", 1);
  const std::string record = samples::frame("ZT8R", "{}", 2);
  struct Row {
    std::string name;
    std::string payload;
    std::string expected;  // "none" for not a frame
    Layout result = {};
  };
  // The broken vote reads as header length 0 with 6 bytes after the prefix, which is no whole
  // slot. The expected lengths include the envelopes of 17 and 20, so frame_layout measures
  // payloads as wrapped.
  const std::vector<Row> rows = {
      {"empty", "", "none"},
      {"three bytes of a magic", "ZT8", "none"},
      {"JSON", R"(["data",{}])", "none"},
      {"attestation", samples::frame("ZT9A", "{}", 1), "none"},
      {"bare magic", "ZT8R", "frame size"},
      {"vote magic, broken frame", "ZT8V" + std::string(10, '\0'), "signature length"},
      {"vote", vote, "ok", {10, 2 + 72644 + 17, true}},
      {"record", record, "ok", {10, 2 + 2 * 72644 + 20, false}},
  };
  for (const Row& row : rows) {
    Result<std::optional<Layout>> got = frame_layout(row.payload, 1 << 20);
    // An error has to be ruled out first, since only a successful result holds the optional that
    // is asked next.
    std::string seen = !got.ok() ? got.error().reason() : got->has_value() ? "ok" : "none";
    EXPECT_EQ(seen, row.expected) << row.name;
    if (seen == "ok") {
      EXPECT_EQ(**got, row.result) << row.name;
    }
  }
}

// ---- pack and unpack ----

struct Sample {
  std::string name;
  std::string magic;
  json::Value value;
  // Signatures in the value, prepare and commit together; three prepare and two commit voters make
  // 5.
  std::size_t slots;
};

// The values cover both vote kinds, the largest accepted round and height, and records whose
// voters are given out of order.
std::vector<Sample> samples_to_frame() {
  json::Value commit = with(samples::vote(hex_id('c'), 9), {"kind"}, "commit");
  return {
      {"prepare vote", "ZT8V", samples::vote(), 1},
      {"commit vote", "ZT8V", commit, 1},
      {"vote at the bounds", "ZT8V",
       with(with(samples::vote(), {"round"}, 2147483647), {"height"}, 1000000000000000), 1},
      {"record, one voter", "ZT8R", samples::record({'a'}, {'a'}), 2},
      {"record, three prepare and two commit", "ZT8R", samples::record({'d', 'a', 'f'}, {'f', 'a'}), 5},
  };
}

// Follows the path of a real frame: pack, then layout, then unpack with the header end and vote
// flag that layout found. Each step is asserted before its result is used, because the next one
// reads it.
TEST(Pack, RoundTripsThroughLayoutAndUnpack) {
  for (const Sample& sample : samples_to_frame()) {
    Result<std::string> frame = pack(sample.magic, sample.value, record_frame_limit);
    ASSERT_TRUE(frame.ok()) << sample.name << ": " << outcome(frame);
    EXPECT_EQ(frame->substr(0, 4), sample.magic) << sample.name;
    const bool vote = sample.magic == "ZT8V";
    Result<Layout> outline = layout(*frame, record_frame_limit, true);
    ASSERT_TRUE(outline.ok()) << sample.name << ": " << outcome(outline);
    const std::uint64_t header = outline->header_end - prefix_size;
    EXPECT_EQ(frame->size(), prefix_size + header + slot_size * sample.slots) << sample.name;
    // The frame stores raw bytes, but the expanded length counts the base64 texts and the
    // envelope, so it is larger than the frame itself.
    EXPECT_EQ(outline->expanded, header + 72644 * sample.slots + (vote ? 17 : 20)) << sample.name;
    EXPECT_EQ(outline->vote, vote) << sample.name;
    Result<json::Value> back = unpack(*frame, outline->header_end, outline->vote);
    ASSERT_TRUE(back.ok()) << sample.name << ": " << outcome(back);
    EXPECT_EQ(*back, sample.value) << sample.name;
    // The canonical text is compared as well as the value, because it is the text form that the
    // header is made from.
    EXPECT_EQ(canonical(*back), canonical(sample.value)) << sample.name;
  }
}

// A vote has a single signature, so its frame is the header with that one member emptied and
// exactly one slot. The second argument of samples::vote picks the signature, which is why slot 0
// must equal blob(5).
TEST(Pack, VoteFrameHoldsTheVoteWithItsSignatureEmptied) {
  const json::Value vote = samples::vote(hex_id('a'), 5);
  Result<std::string> frame = pack("ZT8V", vote, record_frame_limit);
  ASSERT_TRUE(frame.ok()) << outcome(frame);
  const std::string header = canonical(with(vote, {"signature"}, ""));
  EXPECT_EQ(header_of(*frame), header);
  EXPECT_EQ(slot(*frame, 8 + header.size(), 0), blob(5));
}

TEST(Pack, SlotsFollowVoterOrderPrepareFirst) {
  // Built b first: object order, not insertion order, decides.
  const json::Value record = samples::record({'b', 'a'}, {'b'});
  // The expected order is prepare a, prepare b, commit b. The sample numbers its commit signatures
  // 100 higher than the prepare ones, so b's two slots differ and a mix-up of the two groups would
  // show.
  Result<std::string> frame = pack("ZT8R", record, record_frame_limit);
  ASSERT_TRUE(frame.ok()) << outcome(frame);
  const std::size_t header_end = 8 + header_of(*frame).size();
  EXPECT_EQ(slot(*frame, header_end, 0), blob('a'));
  EXPECT_EQ(slot(*frame, header_end, 1), blob('b'));
  EXPECT_EQ(slot(*frame, header_end, 2), blob('b' + 100));
  json::Value emptied = with(with(with(record, {"prepare", hex_id('a')}, ""), {"prepare", hex_id('b')}, ""),
                             {"commit", hex_id('b')}, "");
  EXPECT_EQ(header_of(*frame), canonical(emptied));
}

TEST(Pack, LimitCoversHeaderAndSignatureTexts) {
  const json::Value record = samples::record({'a', 'b'}, {'a'});
  Result<std::string> frame = pack("ZT8R", record, record_frame_limit);
  ASSERT_TRUE(frame.ok()) << outcome(frame);
  // Three signatures, two prepare and one commit, at 72644 characters each. The limit of pack
  // counts the value's own JSON without an envelope, so it is 20 less than the wrapped length that
  // layout reports for the same record.
  const std::uint64_t expanded = header_of(*frame).size() + 3 * 72644;
  EXPECT_EQ(outcome(pack("ZT8R", record, expanded)), "ok");
  EXPECT_EQ(outcome(pack("ZT8R", record, expanded - 1)), "frame size");
  EXPECT_EQ(outcome(pack("ZT8R", record, 0)), "frame size");
}

// The magic decides which shape the value must have, so a well-formed vote is still refused under
// the record magic and the other way round. A signature that is no text and one that does not
// decode to a full slot give different reasons; the empty text belongs to the second group.
TEST(Pack, RefusesWrongKindsAndShapes) {
  const json::Value record = samples::record({'a'}, {'a'});
  const json::Value vote = samples::vote();
  // Four characters short of the full 72644, so the text still consists of whole base64 groups and
  // only its length is wrong.
  const std::string short_text = signature(1).substr(0, 72640);
  struct Row {
    std::string name;
    std::string magic;
    json::Value value;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"unknown magic", "ZT8X", record, "frame type"},
      {"lower-case magic", "zt8r", record, "frame type"},
      {"empty magic", "", record, "frame type"},
      {"vote as record", "ZT8R", vote, "unexpected fields"},
      {"record as vote", "ZT8V", record, "unexpected fields"},
      {"record round over limit", "ZT8R", with(record, {"round"}, 2147483648ull), "round limit"},
      {"prepare signature not a text", "ZT8R", with(record, {"prepare", hex_id('a')}, 5), "signature"},
      {"commit signature too short", "ZT8R", with(record, {"commit", hex_id('a')}, short_text), "encoding"},
      {"vote signature not a text", "ZT8V", with(vote, {"signature"}, json::Array{}), "signature"},
      {"vote signature empty", "ZT8V", with(vote, {"signature"}, ""), "encoding"},
      {"vote signature one character too long", "ZT8V", with(vote, {"signature"}, signature(1) + "A"), "encoding"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(pack(row.magic, row.value, record_frame_limit)), row.expected) << row.name;
}

// The error must come from the first bad signature in slot order, however many slots there are.
// That keeps the reason the same on each run for the same input.
TEST(Pack, FirstUndecodableSignatureDecidesTheError) {
  std::string padding_inside = signature(1);
  padding_inside[100] = '=';
  std::string bad_symbol = signature(2);
  bad_symbol[100] = '!';
  const std::string padding_error = outcome(crypto::un64(padding_inside, slot_size));
  const std::string symbol_error = outcome(crypto::un64(bad_symbol, slot_size));
  // The table below can tell which signature was reported only if the two defects give different
  // errors and both really fail.
  ASSERT_NE(padding_error, symbol_error);
  ASSERT_NE(padding_error, "ok");
  ASSERT_NE(symbol_error, "ok");
  const json::Value few = samples::record({'a', 'b'}, {'a'});
  const json::Value many = samples::record({'a', 'b', 'c'}, {'a', 'b', 'c'});
  // In the first row a's bad symbol comes before b's short text, so lengths are not checked for
  // all signatures ahead of decoding. With three voters in each group, prepare b is slot 1 and
  // commit b is slot 4. Swapping the two defects shows that the position decides, not the kind of
  // defect.
  const std::vector<Case> rows = {
      {"before a text of the wrong length",
       with(with(few, {"prepare", hex_id('a')}, bad_symbol), {"prepare", hex_id('b')}, "AAAA"), symbol_error},
      {"many slots, prepare first",
       with(with(many, {"prepare", hex_id('b')}, padding_inside), {"commit", hex_id('b')}, bad_symbol), padding_error},
      {"many slots, prepare first, swapped",
       with(with(many, {"prepare", hex_id('b')}, bad_symbol), {"commit", hex_id('b')}, padding_inside), symbol_error},
  };
  for (const Case& row : rows) EXPECT_EQ(outcome(pack("ZT8R", row.value, record_frame_limit)), row.expected) << row.name;
}

// ---- wallet attestations ----

json::Value attestation() {
  // Voter b is inserted first and carries signature 2, so the expected slots 1 and 2 come out only
  // if voters are put in key order.
  return json::Object{{"root", hex_id('e')},
                      {"reserve", 5},
                      {"votes", json::Object{{hex_id('b'), signature(2)}, {hex_id('a'), signature(1)}}}};
}

TEST(WalletAttestation, FramesRootReserveAndVotes) {
  Result<std::string> frame = wallet_attestation(attestation(), record_frame_limit);
  ASSERT_TRUE(frame.ok()) << outcome(frame);
  const std::string header = canonical(json::Object{
      {"root", hex_id('e')}, {"reserve", 5}, {"votes", json::Object{{hex_id('a'), ""}, {hex_id('b'), ""}}}});
  // Two slots with blobs counted up from 1: a's signature, then b's.
  EXPECT_EQ(*frame, samples::frame("ZT9A", header, 2, 1));
  EXPECT_EQ(*frame, *pack("ZT9A", attestation(), record_frame_limit));
  // Produced for wallets only: never accepted back.
  EXPECT_EQ(outcome(layout(*frame, no_limit, true)), "wire format");
  EXPECT_EQ(outcome(layout(*frame, no_limit, false)), "wire format");
  // As with pack, the limit covers the header and two texts of 72644 characters and is inclusive.
  EXPECT_EQ(outcome(wallet_attestation(attestation(), header.size() + 2 * 72644)), "ok");
  EXPECT_EQ(outcome(wallet_attestation(attestation(), header.size() + 2 * 72644 - 1)), "frame size");
}

// Checks run from the set of members to root, then reserve, then votes; the row with both a bad
// root and a bad reserve pins part of that order. The reserve may be anything from 0 to
// 1000000000000000. A bad votes member gives the same reasons as detach does in its own tests.
TEST(WalletAttestation, ChecksItsMembers) {
  const json::Value good = attestation();
  const std::vector<Case> rows = {
      {"not an object", json::Array{good}, "expected object"},
      {"missing votes", without(good, {"votes"}), "unexpected fields"},
      {"extra member", with(good, {"height"}, 1), "unexpected fields"},
      {"root not a text", with(good, {"root"}, 1), "root"},
      {"root before reserve", with(with(good, {"root"}, 1), {"reserve"}, -1), "root"},
      {"root not an identifier", with(good, {"root"}, std::string(128, 'E')), "identifier"},
      {"reserve negative", with(good, {"reserve"}, -1), "reserve"},
      {"reserve a text", with(good, {"reserve"}, "5"), "reserve"},
      {"reserve over limit", with(good, {"reserve"}, 1000000000000001), "reserve"},
      {"reserve at limit", with(good, {"reserve"}, 1000000000000000), "ok"},
      {"reserve zero", with(good, {"reserve"}, 0), "ok"},
      {"votes not an object", with(good, {"votes"}, "x"), "missing votes"},
      {"votes empty", with(good, {"votes"}, json::Object{}), "empty votes"},
      {"vote not a text", with(good, {"votes", hex_id('a')}, 1), "signature"},
  };
  for (const Case& row : rows) {
    EXPECT_EQ(outcome(wallet_attestation(row.value, record_frame_limit)), row.expected) << row.name;
  }
}

// ---- detach ----

TEST(Detach, EmptiesSignaturesInVoterOrder) {
  // The list filled below holds views and not copies, so the object has to stay alive as long as
  // the list is read.
  const json::Value votes = json::Object{{hex_id('b'), "second"}, {hex_id('a'), "first"}};
  // One entry is there beforehand, because detach adds to the list and does not replace it. That
  // lets a record's prepare and commit signatures be gathered in one list.
  std::vector<std::string_view> signatures = {"earlier"};
  Result<json::Object> detached = detach(votes, signatures);
  ASSERT_TRUE(detached.ok()) << outcome(detached);
  EXPECT_EQ(*detached, (json::Object{{hex_id('a'), ""}, {hex_id('b'), ""}}));
  EXPECT_EQ(signatures, (std::vector<std::string_view>{"earlier", "first", "second"}));
}

// The last row is the telling one: voter a is fine and b fails, yet a's signature must not remain
// in the list. Otherwise a caller would hold signatures without the object they belong to.
TEST(Detach, LeavesTheListAsItWasOnError) {
  const std::vector<Case> rows = {
      {"not an object", json::Array{}, "missing votes"},
      {"empty", json::Object{}, "empty votes"},
      {"key not an identifier", json::Object{{"voter", "x"}}, "identifier"},
      {"second value not a text", json::Object{{hex_id('a'), "x"}, {hex_id('b'), nullptr}}, "signature"},
  };
  for (const Case& row : rows) {
    std::vector<std::string_view> signatures = {"earlier"};
    EXPECT_EQ(outcome(detach(row.value, signatures)), row.expected) << row.name;
    EXPECT_EQ(signatures.size(), 1u) << row.name;
  }
}

// ---- unpack ----

// A record certificate as its frame header holds it: every signature "".
json::Value emptied_record() {
  return with(with(samples::record({'a'}, {'a'}), {"prepare", hex_id('a')}, ""), {"commit", hex_id('a')}, "");
}

const std::string& record_header() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const std::string header = canonical(emptied_record());
  return header;
}

const std::string& vote_header() {
  static const std::string header = canonical(with(samples::vote(), {"signature"}, ""));
  return header;
}

// The first match of `from` in `text` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  // Without a match the result is empty instead of the unchanged text, so a pattern that has
  // stopped matching does not pass for an unaltered header.
  return at == std::string::npos ? "" : text.replace(at, from.size(), to);
}

// The header end and the vote flag are given directly and not taken from layout, so rows can pass
// values that layout would not report.
struct UnpackRow {
  std::string name;
  std::string frame;
  std::size_t header_end;
  bool vote;
  std::string expected;
};

// Builds a row whose magic, vote flag and header end agree with each other, leaving the header
// text and the number of slots as the things to vary. Rows that need a wrong header end or a cut
// frame are written out in full.
UnpackRow row(std::string name, std::string_view header, std::size_t slots, bool vote, std::string expected) {
  return {std::move(name), samples::frame(vote ? "ZT8V" : "ZT8R", header, slots), prefix_size + header.size(),
          vote, std::move(expected)};
}

// Shows that unpack checks the bounds and the slot count itself, even where layout has a check of
// its own. Cheap tests on the raw header bytes come first, then parsing, the canonical form, the
// shape of the value, and last the slots.
TEST(Unpack, ChecksInOrder) {
  const std::string& record = record_header();
  const std::string& vote = vote_header();
  const std::string record_frame = samples::frame("ZT8R", record, 2);
  const std::vector<UnpackRow> rows = {
      {"header end before prefix", record_frame, 7, false, "header length"},
      {"header end beyond frame", record_frame, record_frame.size() + 1, false, "header length"},
      {"empty header", record_frame, 8, false, "header"},
      row("header not an object", "[" + record.substr(1), 2, false, "header"),
      row("leading space", " " + record, 2, false, "header"),
      row("byte 0x80 or above", replaced(record, "\"height\"", "\"h\xc3\xa9ight\""), 2, false, "header"),
      row("too many commas", "{" + std::string(100000, ','), 2, false, "frame shape"),
      row("space after a comma", replaced(record, ",", ", "), 2, false, "noncanonical header"),
      row("keys out of order", "{\"round\":3" + replaced(record, ",\"round\":3", "").replace(0, 1, ","), 2, false,
          "noncanonical header"),
      row("escaped letter", replaced(record, "\"height\"", "\"\\u0068eight\""), 2, false, "noncanonical header"),
      row("record round over limit", replaced(record, "\"round\":3", "\"round\":2147483648"), 2, false,
          "round limit"),
      row("record header as vote", record, 2, true, "unexpected fields"),
      row("prepare signature not empty", canonical(with(emptied_record(), {"prepare", hex_id('a')}, "x")), 2, false,
          "signature slot"),
      row("commit signature a number", canonical(with(emptied_record(), {"commit", hex_id('a')}, 0)), 2, false,
          "signature slot"),
      row("one slot too few", record, 1, false, "missing signature"),
      row("no slot", record, 0, false, "missing signature"),
      row("one slot too many", record, 3, false, "extra signatures"),
      {"partial slot after the last", record_frame + "x", 8 + record.size(), false, "extra signatures"},
      {"partial last slot", record_frame.substr(0, record_frame.size() - 1), 8 + record.size(), false,
       "missing signature"},
      row("record", record, 2, false, "ok"),
      row("vote header as record", vote, 1, false, "unexpected fields"),
      row("vote height zero", replaced(vote, "\"height\":7", "\"height\":0"), 1, true, "invalid vote"),
      row("vote signature not empty", replaced(vote, "\"signature\":\"\"", "\"signature\":\"AAAA\""), 1, true,
          "signature slot"),
      row("vote without slot", vote, 0, true, "missing signature"),
      row("vote with two slots", vote, 2, true, "extra signatures"),
      row("vote", vote, 1, true, "ok"),
  };
  for (const UnpackRow& r : rows) {
    EXPECT_EQ(outcome(unpack(r.frame, r.header_end, r.vote)), r.expected) << r.name;
  }
}

// Errors of the JSON reader come through with their own text instead of being folded into the
// general header error.
TEST(Unpack, StrictReaderErrorsPassThrough) {
  struct Row {
    std::string name;
    std::string header;
    std::string starts;
  };
  const std::vector<Row> rows = {
      {"duplicate key", "{\"a\":1,\"a\":2}", "duplicate key"},
      {"fraction", "{\"a\":1.5}", "integer JSON"},
  };
  // The loop variable must not be called row, since that would hide the helper called in the next
  // line.
  for (const Row& r : rows) {
    UnpackRow input = row(r.name, r.header, 1, false, "");
    std::string got = outcome(unpack(input.frame, input.header_end, false));
    // The text is accepted anywhere in the message, so the reader may add details such as a
    // position around it.
    EXPECT_NE(got.find(r.starts), std::string::npos) << r.name << ": " << got;
  }
}

TEST(Unpack, FillsSlotsInVoterOrder) {
  // The blobs count up from 40, so prepare must receive 40 and commit 41, each turned back into
  // base64 text.
  const std::string frame = samples::frame("ZT8R", record_header(), 2, 40);
  Result<json::Value> value = unpack(frame, 8 + record_header().size(), false);
  ASSERT_TRUE(value.ok()) << outcome(value);
  EXPECT_EQ(*value->find("prepare")->find(hex_id('a')), json::Value(crypto::b64(blob(40))));
  EXPECT_EQ(*value->find("commit")->find(hex_id('a')), json::Value(crypto::b64(blob(41))));
}

}  // namespace
}  // namespace veloran::wire
