/*
 * Encoding picks a frame type from the name of a message's single member, and decoding tells
 * frames from JSON text by the first four bytes; packing, unpacking and shape checks are
 * delegated. A received mesh frame must go through frame_layout first, because decode_frame takes
 * the header end and the vote flag from that result and does not work them out again.
 */
#include "wire/record.h"

#include <utility>

#include "lib/json/reader.h"

namespace veloran::wire {
namespace {

bool is_frame_magic(std::string_view bytes) {
  std::string_view magic = bytes.substr(0, 4);
  return magic == record_magic || magic == vote_magic || magic == attestation_magic;
}

}  // namespace

Result<std::optional<std::string>> encode_frame(const json::Value& message, std::uint64_t limit) {
  const json::Object* object = message.as_object();
  if (object == nullptr) return fail("payload");
  if (object->size() != 1) return std::optional<std::string>();
  const auto& [name, payload] = object->at_index(0);
  std::string_view magic;
  std::uint64_t envelope = 0;
  if (name == "record") {
    magic = record_magic;
    envelope = record_envelope;
  } else if (name == "bft" && has_vote_kind(payload)) {
    magic = vote_magic;
    envelope = vote_envelope;
  } else {
    return std::optional<std::string>();
  }
  // The subtraction is unsigned: a limit of 10 less an envelope of 20 would wrap to nearly 2^64
  // and lift the bound. With 0, a well-shaped payload fails with "frame size".
  VL_ASSIGN(std::string frame, pack(magic, payload, limit < envelope ? 0 : limit - envelope));
  return std::optional<std::string>(std::move(frame));
}

Result<json::Value> decode_frame(std::string_view frame, const Layout& layout) {
  VL_ASSIGN(json::Value payload, unpack(frame, layout.header_end, layout.vote));
  json::Object message;
  message.set(layout.vote ? "bft" : "record", std::move(payload));
  return json::Value(std::move(message));
}

Result<std::string> encode_record(const json::Value& record) {
  return pack(record_magic, record, record_frame_limit);
}

Result<json::Value> decode_record(std::string_view bytes, std::uint64_t limit) {
  if (bytes.size() >= 4 && is_frame_magic(bytes)) {
    VL_ASSIGN(Layout outline, layout(bytes, limit, false));
    return unpack(bytes, outline.header_end, false);
  }
  if (bytes.size() > limit) return fail("record size");
  VL_TRY(shape(bytes));
  VL_ASSIGN(json::Value record, Unique::read(bytes));
  VL_TRY(check_record(record));
  return record;
}

}  // namespace veloran::wire
