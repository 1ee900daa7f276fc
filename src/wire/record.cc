#include "wire/record.h"

#include <utility>

#include "lib/json/reader.h"
#include "lib/message.h"

namespace veloran::wire {
namespace {

Status check_round(const json::Value& round) {
  std::optional<std::uint64_t> number = round.as_u64();
  if (!number) return fail("round");
  if (*number > round_limit) return fail("round limit");
  return {};
}

bool is_vote_kind(const json::Value* kind) {
  const std::string* text = kind == nullptr ? nullptr : kind->as_string();
  return text != nullptr && (*text == "prepare" || *text == "commit");
}

bool is_frame_magic(std::string_view bytes) {
  std::string_view magic = bytes.substr(0, 4);
  return magic == record_magic || magic == vote_magic || magic == attestation_magic;
}

}  // namespace

Status fields(const json::Value& value, std::initializer_list<std::string_view> names) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return fail("expected object");
  if (object->size() != names.size()) return fail("unexpected fields");
  for (std::string_view name : names) {
    if (!object->contains(name)) return fail("unexpected fields");
  }
  return {};
}

Result<const json::Object*> voters(const json::Value& value) {
  const json::Object* list = value.as_object();
  if (list == nullptr) return fail("missing votes");
  if (list->empty()) return fail("empty votes");
  for (const auto& member : *list) VL_TRY(identifier(member.first));
  return list;
}

Status check_vote(const json::Value& value) {
  VL_TRY(fields(value, {"kind", "height", "round", "voter", "parent", "value", "signature"}));
  VL_TRY(check_round(*value.find("round")));
  if (!is_vote_kind(value.find("kind"))) return fail("invalid vote");
  std::optional<std::uint64_t> height = value.find("height")->as_u64();
  if (!height) return fail("vote height");
  if (*height == 0 || *height > height_limit) return fail("invalid vote");
  for (std::string_view name : {"voter", "parent", "value"}) {
    const std::string* text = value.find(name)->as_string();
    if (text == nullptr) return fail("vote identifier");
    VL_TRY(identifier(*text));
  }
  return {};
}

Status check_record(const json::Value& value) {
  VL_TRY(fields(value, {"block", "round", "prepare", "commit"}));
  VL_TRY(check_round(*value.find("round")));
  if (!value.find("block")->is_object()) return fail("invalid block");
  VL_ASSIGN(const json::Object* prepare, voters(*value.find("prepare")));
  VL_ASSIGN(const json::Object* commit, voters(*value.find("commit")));
  for (const auto& member : *commit) {
    if (!prepare->contains(member.first)) return fail("missing prepare");
  }
  return {};
}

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
  } else if (name == "bft" && is_vote_kind(payload.find("kind"))) {
    magic = vote_magic;
    envelope = vote_envelope;
  } else {
    return std::optional<std::string>();
  }
  VL_ASSIGN(std::string frame, pack(magic, payload, limit < envelope ? 0 : limit - envelope));
  return std::optional<std::string>(std::move(frame));
}

Result<json::Value> decode_frame(std::string_view frame, const Layout& layout) {
  VL_ASSIGN(json::Value payload, unpack(frame, layout.header_end, layout.vote));
  json::Object message;
  message.set(layout.vote ? "bft" : "record", std::move(payload));
  return json::Value(std::move(message));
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
