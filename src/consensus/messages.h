// The four kinds of consensus message, the checks their fields go through, and the
// rules of the generation classes that every part of the round engine shares.
//
// Error words, by function: Kind::parse "unknown ballot kind"; round_number "round";
// id "identifier"; fields "message must be an object", then "unexpected fields".
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json/value.h"
#include "lib/limits.h"
#include "protocol/state.h"

namespace veloran::consensus {

// Rounds are grouped in windows of this many; windows above 0 are recovery windows.
inline constexpr std::uint64_t window_rounds = 1000000;

// One byte; its order (proposal, prepare, commit, timeout) is part of the key order of
// the engine's recorded messages.
class Kind {
 public:
  enum Value : std::uint8_t { proposal = 0, prepare = 1, commit = 2, timeout = 3 };

  constexpr Kind(Value value) : value_(value) {}  // NOLINT: implicit by design

  // The kind named by a text value ("proposal", "prepare", "commit", "timeout");
  // "unknown ballot kind" for anything else.
  static Result<Kind> parse(const json::Value& value);

  // The name in "kind" and in the checkpoint's "signed" object.
  std::string_view name() const;

  // Compared and switched on as its Value.
  constexpr operator Value() const { return value_; }  // NOLINT: implicit by design

 private:
  Value value_;
};

// A recorded message: one shared, immutable copy (a signature alone is 54483 bytes).
using Message = std::shared_ptr<const json::Value>;

// Where a message is recorded: (round, kind, sender), ordered in that order, senders by
// their bytes. The sender of a proposal is its round's leader.
struct MessageKey {
  std::uint64_t round = 0;
  Kind kind = Kind::proposal;
  std::string sender;
};

// Orders MessageKey and lets a lookup name the sender by a view.
struct KeyOrder {
  using is_transparent = void;
  struct View {
    std::uint64_t round;
    Kind kind;
    std::string_view sender;
  };
  static View view(const MessageKey& key) { return {key.round, key.kind, key.sender}; }
  static View view(const View& key) { return key; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const View x = view(a);
    const View y = view(b);
    if (x.round != y.round) return x.round < y.round;
    if (x.kind != y.kind) return x.kind < y.kind;
    return x.sender < y.sender;
  }
};

// The member of an object, or null when it is absent or the value is no object.
const json::Value& member(const json::Value& value, std::string_view key);

// A round: a non-negative integer up to max_round; "round" otherwise.
Result<std::uint64_t> round_number(const json::Value& value);

// A text of exactly 128 characters 0-9 and a-f; "identifier" otherwise.
Result<std::string> id(const json::Value& value);

// The message must be an object holding exactly the listed keys ("message must be an
// object", "unexpected fields"). An empty list demands an empty object.
Status fields(const json::Value& message, std::initializer_list<std::string_view> keys);

// Generation classes. The leak generations (v5 - v10) are protocol::State::leak_enabled.
// The timed generations (v4 - v10) run rounds against the clock and keep the recovery
// rules: window-end timeouts and the "recovery" slot.
bool timed(const protocol::State& state);

// Whether the journal stores blocks and certificates by reference (v9, v10).
bool payload_mode(const protocol::State& state);

// Round r is a window-end round when r + 1 starts a window.
constexpr bool window_end(std::uint64_t round) { return (round + 1) % window_rounds == 0; }

// The first round of the window of `round`.
constexpr std::uint64_t window_start(std::uint64_t round) { return round - round % window_rounds; }

// The checkpoint of a new height: chain, owner, height and parent from the state and
// the own address, round 0, nothing locked, seen or signed. "recovery" exists in the
// timed generations, "presence" in the leak generations.
json::Value checkpoint(const protocol::State& state, std::string_view owner);

}  // namespace veloran::consensus
