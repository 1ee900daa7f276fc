/*
 * Checks parsed votes and records member by member, and bounds raw JSON text before it is parsed.
 * check_vote and check_record first establish the exact member set through fields, and their later
 * lookups depend on that: they dereference find() without a null test. The first failing check
 * decides the error, so reordering the checks changes what callers see.
 */
#include "wire/shape.h"

#include <algorithm>
#include <optional>
#include <string>

#include "lib/message.h"

namespace veloran::wire {
namespace {

Status check_round(const json::Value& round) {
  std::optional<std::uint64_t> number = round.as_u64();
  if (!number) return fail("round");
  if (*number > max_round) return fail("round limit");
  return {};
}

}  // namespace

Status fields(const json::Value& value, std::initializer_list<std::string_view> names) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return fail("expected object");
  if (object->size() != names.size()) return fail("unexpected fields");
  for (std::string_view name : names) {
    // Equal counts plus the presence of each distinct name leave no room for another member. A
    // name listed twice would break this: {"a", "a"} would accept {"a": 1, "b": 2}.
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

bool has_vote_kind(const json::Value& value) {
  const json::Value* kind = value.find("kind");
  const std::string* text = kind == nullptr ? nullptr : kind->as_string();
  return text != nullptr && (*text == "prepare" || *text == "commit");
}

Status check_vote(const json::Value& value) {
  VL_TRY(fields(value, {"kind", "height", "round", "voter", "parent", "value", "signature"}));
  VL_TRY(check_round(*value.find("round")));
  if (!has_vote_kind(value)) return fail("invalid vote");
  std::optional<std::uint64_t> height = value.find("height")->as_u64();
  if (!height) return fail("vote height");
  if (*height == 0 || *height > max_number) return fail("invalid vote");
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
  // The test runs in one direction: prepare voters a, b, c with commit voters a, b pass, while a
  // commit by d fails.
  for (const auto& member : *commit) {
    if (!prepare->contains(member.first)) return fail("missing prepare");
  }
  return {};
}

Status shape(std::string_view bytes) {
  // Counted in runs of 224 bytes (a whole number of vector widths, and small enough for
  // a byte-wide counter), which compilers vectorise without a scalar tail per run; the
  // scan runs over every frame the mesh receives.
  constexpr std::size_t run_length = 224;
  std::size_t structural = 0;
  for (std::size_t at = 0; at < bytes.size(); at += run_length) {
    const std::size_t end = std::min(bytes.size(), at + run_length);
    // A run adds at most 224, below the 255 an unsigned char holds, so the counter cannot wrap
    // before it joins the total. For 500 bytes the runs cover 224, 224 and 52.
    unsigned char run = 0;
    for (std::size_t i = at; i < end; ++i) {
      const char c = bytes[i];
      // Bitwise | evaluates all three comparisons without branching, and since a byte matches at
      // most one of them the sum grows by 0 or 1.
      run += static_cast<unsigned char>((c == ',') | (c == '[') | (c == '{'));
    }
    structural += run;
  }
  if (structural > structure_limit) return fail("frame shape");
  return {};
}

}  // namespace veloran::wire
