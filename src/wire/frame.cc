/*
 * Packs records, votes and attestations into binary frames and reads records and votes back. A
 * frame is a four-byte magic, the header's length, a canonical JSON header in which each signature
 * is an empty string, and then the raw signatures in slots of one size. pack strips the signature
 * texts from the value in member order and decodes them into the slots. For reading, layout or
 * frame_layout first checks the lengths without parsing, and its header end and vote flag go to
 * unpack, which fills the empty strings again. Both directions must walk the signatures in the
 * same order, prepare before commit, or they end up with the wrong voters.
 */
#include "wire/frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/base64.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/limits.h"
#include "lib/message.h"
#include "lib/worker_pool.h"

namespace veloran::wire {
namespace {

// Slots worth spreading over the worker pool: base64 of one slot takes tens of
// microseconds, a hand-over a few.
constexpr std::size_t parallel_slots = 4;

std::uint64_t read_be32(const char* bytes) {
  std::uint64_t n = 0;
  // Without the cast a byte of 0x80 or more could be sign-extended and spoil the higher bits. The
  // bytes 00 00 01 02 give 258. The caller must make sure that four bytes are there.
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return n;
}

// Filled from the last byte backwards. Bits above the lowest 32 are dropped silently, so pack
// refuses a longer header before it calls this.
void write_be32(char* out, std::uint64_t n) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
}

// The header of a frame and the signature texts it leaves out, in slot order. The texts
// point into the value being packed.
struct Detached {
  json::Object header;
  std::vector<std::string_view> signatures;
};

Result<Detached> detach_attestation(const json::Value& value) {
  // The field check comes first because the finds below are dereferenced without a null test.
  VL_TRY(fields(value, {"root", "reserve", "votes"}));
  const json::Value& root = *value.find("root");
  const json::Value& reserve = *value.find("reserve");
  if (!root.is_string()) return fail("root");
  VL_TRY(identifier(*root.as_string()));
  std::optional<std::uint64_t> amount = reserve.as_u64();
  if (!amount || *amount > max_number) return fail("reserve");
  Detached out;
  VL_ASSIGN(json::Object votes, detach(*value.find("votes"), out.signatures));
  out.header.set("root", root);
  out.header.set("reserve", reserve);
  out.header.set("votes", std::move(votes));
  return out;
}

Result<Detached> detach_record(const json::Value& value) {
  VL_TRY(check_record(value));
  Detached out;
  // Both lists append to the same vector, so prepare's signatures take the first slots and
  // commit's follow. unpack relies on this order.
  VL_ASSIGN(json::Object prepare, detach(*value.find("prepare"), out.signatures));
  VL_ASSIGN(json::Object commit, detach(*value.find("commit"), out.signatures));
  out.header.set("block", *value.find("block"));
  out.header.set("round", *value.find("round"));
  out.header.set("prepare", std::move(prepare));
  out.header.set("commit", std::move(commit));
  return out;
}

Result<Detached> detach_vote(const json::Value& value) {
  VL_TRY(check_vote(value));
  const json::Value& signature = *value.find("signature");
  if (!signature.is_string()) return fail("signature");
  Detached out;
  out.signatures.push_back(*signature.as_string());
  std::vector<json::Object::Member> members;  // all but the signature copied
  for (const auto& [name, member] : *value.as_object()) {
    // The name stays and only the text is emptied, so the members keep their order for from_sorted
    // and unpack finds the place to fill.
    members.emplace_back(name, name == "signature" ? json::Value(std::string()) : member);
  }
  out.header = json::Object::from_sorted(std::move(members));
  return out;
}

// Runs task(i) for each slot index, spread over the shared worker pool when there are
// enough slots to pay for the hand-over; the lowest failing index gives the error, as a
// loop in slot order would.
template <class Task>
Status each_slot(std::size_t count, Task&& task) {
  if (count < parallel_slots) {
    for (std::size_t i = 0; i < count; ++i) VL_TRY(task(i));
    return {};
  }
  // Tasks may run at the same time and in any order, so each may write only to its own slot or
  // field.
  return WorkerPool::shared().run(count, task);
}

}  // namespace

// Works from the sizes and the prefix alone. The limit is applied twice: to the frame as received,
// and to the length it would have with its signatures written out as text.
Result<Layout> layout(std::string_view frame, std::uint64_t limit, bool wrapped) {
  // Must come first: reading the magic and the header length below relies on a whole prefix being
  // there.
  if (frame.size() < prefix_size || frame.size() > limit) return fail("frame size");
  std::string_view magic = frame.substr(0, 4);
  bool vote = magic == vote_magic;
  // A vote is accepted only in wrapped form, and an attestation is not accepted at all.
  if (magic != record_magic && !(vote && wrapped)) return fail("wire format");
  std::uint64_t header = read_be32(frame.data() + 4);
  // The prefix is subtracted from the size, which cannot wrap after the first check, and the
  // claimed header length is never added to anything before it is known to fit.
  if (frame.size() - prefix_size < header) return fail("header length");
  std::uint64_t rest = frame.size() - prefix_size - header;
  // At least one slot is needed, and a part of a slot at the end is an error.
  if (rest == 0 || rest % slot_size != 0) return fail("signature length");
  std::uint64_t slots = rest / slot_size;
  if (vote && (header > vote_header_limit || slots != 1)) return fail("vote length");
  std::uint64_t expanded = 0;
  if (__builtin_mul_overflow(slots, slot_text_size, &expanded)) return fail("signature count");
  std::uint64_t envelope = !wrapped ? 0 : vote ? vote_envelope : record_envelope;
  // The sums are checked for overflow, since a wrapped total could come out small and pass the
  // limit below.
  if (__builtin_add_overflow(expanded, header, &expanded) ||
      __builtin_add_overflow(expanded, envelope, &expanded)) {
    return fail("expanded length");
  }
  if (expanded > limit) return fail("expanded frame");
  return Layout{prefix_size + static_cast<std::size_t>(header), expanded, vote};
}

// An empty optional means that the bytes do not start as a record or vote, so the caller can treat
// them as something else. An error means that they do, but that their lengths are wrong.
Result<std::optional<Layout>> frame_layout(std::string_view frame, std::uint64_t limit) {
  if (frame.size() < 4) return std::optional<Layout>();
  std::string_view magic = frame.substr(0, 4);
  if (magic != record_magic && magic != vote_magic) return std::optional<Layout>();
  VL_ASSIGN(Layout outline, layout(frame, limit, true));
  return std::optional<Layout>(outline);
}

Result<json::Object> detach(const json::Value& votes, std::vector<std::string_view>& signatures) {
  VL_ASSIGN(const json::Object* list, voters(votes));
  std::vector<json::Object::Member> emptied;
  emptied.reserve(list->size());
  const std::size_t before = signatures.size();
  for (const auto& [voter, signature] : *list) {
    const std::string* text = signature.as_string();
    if (text == nullptr) {
      // Takes back only what this call added. If prepare left 3 texts and commit fails on its
      // second voter, the vector is back at 3.
      signatures.resize(before);
      return fail("signature");
    }
    signatures.push_back(*text);
    emptied.emplace_back(voter, std::string());
  }
  return json::Object::from_sorted(std::move(emptied));
}

Result<std::string> pack(std::string_view magic, const json::Value& value, std::uint64_t limit) {
  // Starts as an error, so a magic that none of the branches knows ends as "frame type".
  Result<Detached> parts = fail("frame type");
  if (magic == attestation_magic) {
    parts = detach_attestation(value);
  } else if (magic == record_magic) {
    parts = detach_record(value);
  } else if (magic == vote_magic) {
    parts = detach_vote(value);
  }
  VL_ASSIGN(Detached detached, std::move(parts));

  const std::string header = canonical(json::Value(std::move(detached.header)));
  const std::vector<std::string_view>& signatures = detached.signatures;
  std::uint64_t expanded = 0;
  // Bounds the size with the signatures as text, before the frame is allocated.
  if (__builtin_mul_overflow(signatures.size(), slot_text_size, &expanded) ||
      __builtin_add_overflow(expanded, header.size(), &expanded) || expanded > limit) {
    return fail("frame size");
  }
  if (magic == vote_magic && header.size() > vote_header_limit) return fail("vote header");
  if (header.size() > 0xffffffffu) return fail("header length");

  // A text of the wrong length cannot decode to a slot. Failing before the frame is
  // allocated keeps a small value full of short texts from reserving gigabytes; the
  // texts before it are decoded first so that the error is the one the loop below gives.
  auto wrong = std::find_if(signatures.begin(), signatures.end(),
                            [](std::string_view text) { return text.size() != slot_text_size; });
  if (wrong != signatures.end()) {
    for (auto text = signatures.begin(); text != wrong; ++text) VL_TRY(crypto::un64(*text, slot_size));
    return fail("encoding");  // what un64 says of a text of the wrong length
  }

  // Allocated at full size at once, so the slots have fixed places and the tasks below can write
  // side by side without the buffer moving.
  std::string frame(prefix_size + header.size() + slot_size * signatures.size(), '\0');
  std::memcpy(frame.data(), magic.data(), 4);
  write_be32(frame.data() + 4, header.size());
  std::memcpy(frame.data() + prefix_size, header.data(), header.size());
  char* const slots = frame.data() + prefix_size + header.size();
  VL_TRY(each_slot(signatures.size(), [&](std::size_t i) -> Status {
    VL_ASSIGN(std::string signature, crypto::un64(signatures[i], slot_size));
    signature.copy(slots + i * slot_size, slot_size);
    return {};
  }));
  return frame;
}

Result<json::Value> unpack(std::string_view frame, std::size_t header_end, bool vote) {
  // Checked here as well, so the substr calls stay in range even when header_end did not come from
  // layout.
  if (header_end < prefix_size || header_end > frame.size()) return fail("header length");
  std::string_view header = frame.substr(prefix_size, header_end - prefix_size);
  // Only a header that begins as an object and is plain ASCII goes on to the parser.
  if (header.empty() || header.front() != '{' ||
      std::any_of(header.begin(), header.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return fail("header");
  }
  VL_TRY(shape(header));
  VL_ASSIGN(json::Value value, Unique::read(header));
  // A header has just one accepted spelling: one that parses but is written differently from its
  // canonical form is refused, so two different headers cannot stand for the same value.
  if (canonical(value) != header) return fail("noncanonical header");

  // The pointers lead into the value, so no member may be added or removed until the slots have
  // been filled in.
  std::vector<json::Value*> fields;  // the signature fields in slot order
  if (vote) {
    VL_TRY(check_vote(value));
    fields.push_back(value.as_object()->find("signature"));
  } else {
    VL_TRY(check_record(value));
    for (std::string_view list : {"prepare", "commit"}) {
      json::Object* votes = value.as_object()->find(list)->as_object();
      if (votes == nullptr) return fail("votes");
      // Walks the voters in member order, the order in which detach stored their texts.
      for (std::size_t i = 0; i < votes->size(); ++i) fields.push_back(votes->find(votes->at_index(i).first));
    }
  }
  const std::string_view slots = frame.substr(header_end);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string* text = fields[i]->as_string();
    // A header that already carries a signature text is refused, so signatures come only from the
    // slots.
    if (text == nullptr || !text->empty()) return fail("signature slot");
    // With 3 fields and 2 slots this fails at index 2. With 4 slots the loop passes and the exact
    // length check below reports the extra one.
    if (slots.size() / slot_size <= i) return fail("missing signature");
  }
  if (slots.size() != fields.size() * slot_size) return fail("extra signatures");
  VL_TRY(each_slot(fields.size(), [&](std::size_t i) -> Status {
    *fields[i] = json::Value(crypto::b64(slots.substr(i * slot_size, slot_size)));
    return {};
  }));
  return value;
}

Result<std::string> wallet_attestation(const json::Value& attestation, std::uint64_t limit) {
  return pack(attestation_magic, attestation, limit);
}

}  // namespace veloran::wire
