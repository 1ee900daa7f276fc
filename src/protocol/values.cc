/*
 * Turns loosely typed JSON values into checked, typed views and computes a size limit for
 * certificates. The stricter readers build on the basic ones, id on text and fields on map, so a
 * value of the wrong kind fails with the inner reader's word before the outer check runs. Strings,
 * objects and arrays are handed back as views into the argument, not as copies.
 */
#include "protocol/values.h"

#include <algorithm>
#include <limits>

#include "lib/message.h"

namespace veloran::protocol {

Result<const json::Object*> map(const json::Value& value) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return fail("object");
  return object;
}

Result<std::string_view> text(const json::Value& value) {
  const std::string* string = value.as_string();
  if (string == nullptr) return fail("text");
  return std::string_view(*string);
}

Result<std::string_view> id(const json::Value& value) {
  VL_ASSIGN(std::string_view string, text(value));
  VL_TRY(identifier(string));
  return string;
}

Result<std::uint64_t> number(const json::Value& value, std::uint64_t minimum, std::uint64_t maximum) {
  std::optional<std::uint64_t> n = value.as_u64();
  // The empty test must come first, since the comparisons dereference n; both bounds are
  // inclusive.
  if (!n || *n < minimum || *n > maximum) return fail("integer");
  return *n;
}

Status fields(const json::Value& value, std::initializer_list<std::string_view> names) {
  VL_ASSIGN(const json::Object* object, map(value));
  // Equal counts plus every name present rule out extra members, provided names holds no
  // duplicates: {"a", "a"} would also accept an object with a and b.
  if (object->size() != names.size()) return fail("fields");
  for (std::string_view name : names) {
    if (!object->contains(name)) return fail("fields");
  }
  return {};
}

const json::Value& member_or_null(const json::Value& value, std::string_view key) {
  // Static because a reference to it is returned.
  static const json::Value null;
  const json::Value* found = value.find(key);
  return found != nullptr ? *found : null;
}

std::span<const json::Value> operations(const json::Value& action) {
  if (const json::Value* batch = action.find("batch")) {
    if (const json::Array* items = batch->as_array()) return *items;
  }
  return {&action, 1};
}

bool is_transfer(const json::Value& operation) {
  const json::Object* object = operation.as_object();
  if (object == nullptr) return false;
  if (object->size() == 1) return object->contains("payment");
  // With the size fixed at two, finding both signature and data leaves no room for a third member.
  if (object->size() != 2 || !object->contains("signature")) return false;
  const json::Value* data = object->find("data");
  if (data == nullptr) return false;
  const json::Value* kind = data->find("kind");
  return kind != nullptr && *kind == json::Value("transfer");
}

std::uint64_t certificate_budget(std::uint64_t validators) {
  constexpr std::uint64_t per_validator = 235520;  // 230 KiB
  constexpr std::uint64_t base = 524288;           // 512 KiB
  constexpr std::uint64_t floor = 33554432;        // 32 MiB
  std::uint64_t product = 0;
  std::uint64_t budget = 0;
  if (__builtin_mul_overflow(validators, per_validator, &product) ||
      __builtin_add_overflow(product, base, &budget)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  // The floor holds up to 140 validators (33497088 bytes computed); 141 give 33732608 and exceed
  // it.
  return std::max(budget, floor);
}

}  // namespace veloran::protocol
