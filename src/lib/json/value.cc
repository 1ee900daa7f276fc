/*
 * Implements Object as a vector of members sorted by key, and the type-checked reading of Value.
 * Lookup, replacement and removal rest on lower_bound(), a binary search that is right only while
 * keys are ascending and unique; set() keeps them so, and from_sorted() relies on its caller for
 * it.
 */
#include "lib/json/value.h"

#include <algorithm>
#include <limits>

namespace veloran::json {

Object::Object(std::initializer_list<Member> members) {
  for (const auto& [key, value] : members) set(key, value);
}

Object Object::from_sorted(std::vector<Member> members) {
  Object object;
  object.members_ = std::move(members);
  return object;
}

// Finds the first key not less than `key`, which is also where a new member belongs. string_view
// compares bytes as unsigned, so non-ASCII keys sort after ASCII ones.
std::vector<Object::Member>::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
}

std::vector<Object::Member>::const_iterator Object::lower_bound(std::string_view key) const {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
}

const Value* Object::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

// The returned reference may dangle once another member is added or removed, since the vector can
// move its contents.
Value& Object::set(std::string key, Value value) {
  // Appending in key order is the common case (building canonical shapes).
  if (members_.empty() || std::string_view(members_.back().first) < std::string_view(key)) {
    return members_.emplace_back(std::move(key), std::move(value)).second;
  }
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  // `it` is at the first greater key: with a and c stored, b goes in before c.
  return members_.emplace(it, std::move(key), std::move(value))->second;
}

bool Object::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* n = std::get_if<std::uint64_t>(&data_)) return *n;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* n = std::get_if<std::int64_t>(&data_)) return *n;
  if (const auto* n = std::get_if<std::uint64_t>(&data_)) {
    // 2^63 and above have no signed form and give nothing.
    if (*n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*n);
  }
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* object = as_object();
  return object ? object->find(key) : nullptr;
}

}  // namespace veloran::json
