// Readers through which protocol code takes values out of JSON (as delivered by the
// strict reader). Each fails with one short word that callers pass on unchanged.
// Results that borrow from the argument stay valid as long as the argument lives.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "lib/error.h"
#include "lib/json/value.h"

namespace veloran::protocol {

// The object's members; "object" for any other value. Never null on success.
Result<const json::Object*> map(const json::Value& value);

// "text" unless the value is a string.
Result<std::string_view> text(const json::Value& value);

// "text" unless a string; "identifier" unless 128 characters of 0-9 and a-f.
Result<std::string_view> id(const json::Value& value);

// "integer" unless a non-negative integer within [minimum, maximum].
Result<std::uint64_t> number(const json::Value& value, std::uint64_t minimum, std::uint64_t maximum);

// "object" unless an object; "fields" unless it has exactly as many members as there
// are names and every name is among them.
Status fields(const json::Value& value, std::initializer_list<std::string_view> names);

// The member `key` of an object, or a null value (one that lives for the whole program)
// when the value is no object or has no such member. Never inserts.
const json::Value& member_or_null(const json::Value& value, std::string_view key);

// The operations of an action: the elements of its "batch" member when that is an
// array, otherwise the action itself as the only element.
std::span<const json::Value> operations(const json::Value& action);

// True for the two transfer shapes: exactly {"payment"} (value not inspected), or
// exactly {"data", "signature"} whose data "kind" is the string "transfer".
bool is_transfer(const json::Value& operation);

// Certificate byte budget for n validators: max(n * 235520 + 524288, 33554432),
// saturating at 2^64 - 1.
std::uint64_t certificate_budget(std::uint64_t validators);

}  // namespace veloran::protocol
