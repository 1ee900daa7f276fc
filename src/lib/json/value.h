// The JSON value every message, record and document is held in.
//
// Numbers are 64-bit integers only: a non-negative number is always held as unsigned,
// a negative one as signed, so equal numbers compare equal whatever built them.
// Objects keep their keys unique and sorted by raw UTF-8 bytes, which is the order
// that canonical JSON, iteration and equality use; insertion order is not kept.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veloran::json {

class Value;
using Array = std::vector<Value>;

class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  // Later duplicates replace earlier ones.
  Object(std::initializer_list<Member> members);

  // Takes members that are already sorted by key bytes and unique; the caller vouches.
  static Object from_sorted(std::vector<Member> members);

  // Never inserts: nullptr when the key is absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Inserts or replaces the member and returns the stored value.
  Value& set(std::string key, Value value);
  // Removes the member; false when it was absent.
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  const Member& at_index(std::size_t i) const;

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member>::iterator lower_bound(std::string_view key);
  std::vector<Member>::const_iterator lower_bound(std::string_view key) const;

  std::vector<Member> members_;
};

class Value {
 public:
  enum class Type : std::uint8_t { null, boolean, unsigned_number, negative_number, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}                                  // NOLINT: implicit by design
  Value(bool b) : data_(b) {}                               // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I n) {                                              // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        data_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(n);
  }
  Value(const char* s) : data_(std::string(s)) {}          // NOLINT
  Value(std::string s) : data_(std::move(s)) {}             // NOLINT
  Value(std::string_view s) : data_(std::string(s)) {}      // NOLINT
  Value(Array a) : data_(std::move(a)) {}                   // NOLINT
  Value(Object o) : data_(std::move(o)) {}                  // NOLINT

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_number() const { return is_unsigned() || is_negative(); }
  bool is_unsigned() const { return type() == Type::unsigned_number; }
  bool is_negative() const { return type() == Type::negative_number; }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  // Each accessor answers nothing (or nullptr) when the value has another type.
  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_u64() const;  // unsigned numbers only
  std::optional<std::int64_t> as_i64() const;   // any number within the signed range
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }

  // Member of an object; nullptr for a missing key or a value that is not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  // Alternative order matches Type.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, std::string, Array, Object> data_;
};

// Defined here rather than in Object: the member vector needs the complete Value for
// these (clang instantiates them at once).
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline const Object::Member& Object::at_index(std::size_t i) const { return members_[i]; }

}  // namespace veloran::json
