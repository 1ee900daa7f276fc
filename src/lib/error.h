// Errors as values: every fallible function returns Result<T> (or Status), carrying
// a short lower-case reason that callers may wrap with context.
#pragma once

#include <optional>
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

  // Says what the error concerns (a path, an address) while its message stays the first
  // line: `what` becomes the first of the causes. On an error without causes it is the
  // innermost text, so the reason is then `what`. The kind is kept.
  Error about(std::string what) && {
    chain_.insert(chain_.end() - 1, std::move(what));
    return std::move(*this);
  }

  // "Error: message", then a blank line, "Caused by:" and one indented line per cause.
  std::string render() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;  // innermost first
  ErrorKind kind_;
};

namespace detail {
// Stops the program with a message naming the misuse: reading the value of a failed
// Result or the error of a successful one is a fault in the calling code. `error` is
// the failure's error, when there is one.
[[noreturn]] void misused_result(const char* misuse, const Error* error);
}  // namespace detail

// A value or an error. Reading the value of a failure, or the error of a success,
// stops the program (in every build type).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { require_value(); return *std::get_if<0>(&state_); }
  const T& value() const& { require_value(); return *std::get_if<0>(&state_); }
  T&& value() && { require_value(); return std::move(*std::get_if<0>(&state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { require_error(); return *std::get_if<1>(&state_); }
  Error&& error() && { require_error(); return std::move(*std::get_if<1>(&state_)); }

 private:
  void require_value() const {
    if (!ok()) detail::misused_result("value() of a failed Result", std::get_if<1>(&state_));
  }
  void require_error() const {
    if (ok()) detail::misused_result("error() of a successful Result", nullptr);
  }

  std::variant<T, Error> state_;
};

// Success or an error. A success holds nothing and allocates nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() noexcept = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { require_error(); return *error_; }
  Error&& error() && { require_error(); return std::move(*error_); }

 private:
  void require_error() const {
    if (ok()) detail::misused_result("error() of a successful Status", nullptr);
  }

  std::optional<Error> error_;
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
