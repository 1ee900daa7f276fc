// Errors as values: every fallible function returns Result<T> (or Status), carrying
// a short lower-case reason that callers may wrap with context.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace veloran {

// Storage errors (SQLite, file I/O) end the node's run loop wherever they arise, so
// their kind must survive any context added on the way up.
enum class ErrorKind { other, storage };

class Error {
 public:
  explicit Error(std::string reason, ErrorKind kind = ErrorKind::other)
      : chain_{std::move(reason)}, kind_(kind) {}

  static Error storage(std::string reason) { return Error(std::move(reason), ErrorKind::storage); }

  // The outermost text: the last context added, or the reason when none was.
  const std::string& message() const { return chain_.back(); }
  // The innermost text: the reason the failing function gave.
  const std::string& reason() const { return chain_.front(); }
  // Texts below the message, outermost first (empty when no context was added).
  std::vector<std::string> causes() const {
    return {chain_.rbegin() + 1, chain_.rend()};
  }
  ErrorKind kind() const { return kind_; }
  bool is_storage() const { return kind_ == ErrorKind::storage; }

  // Wraps the error in a new outer message; the kind is kept.
  Error context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // "Error: message", then a blank line, "Caused by:" and one indented line per cause.
  std::string render() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;  // innermost first
  ErrorKind kind_;
};

// A value or an error. Moving the value out of a failed result is a programming error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(state_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

// Success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(failed_); return error_; }
  Error&& error() && { assert(failed_); return std::move(error_); }

 private:
  Error error_{""};
  bool failed_ = false;
};

using Status = Result<void>;

inline Error fail(std::string reason) { return Error(std::move(reason)); }

}  // namespace veloran

#define VL_CONCAT_INNER(a, b) a##b
#define VL_CONCAT(a, b) VL_CONCAT_INNER(a, b)

// Returns the error of a failed Result or Status from the enclosing function.
#define VL_TRY(expr)                                          \
  do {                                                        \
    if (auto vl_try_result = (expr); !vl_try_result.ok())     \
      return std::move(vl_try_result).error();                \
  } while (false)

// Declares or assigns `lhs` from a successful Result, or returns its error.
#define VL_ASSIGN(lhs, expr) VL_ASSIGN_IMPL(VL_CONCAT(vl_assign_, __LINE__), lhs, expr)
#define VL_ASSIGN_IMPL(tmp, lhs, expr)                        \
  auto tmp = (expr);                                          \
  if (!tmp.ok()) return std::move(tmp).error();               \
  lhs = std::move(tmp).value()
