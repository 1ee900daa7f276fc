/*
 * Narrows raw JSON fields to typed values and settles which round rules a protocol generation
 * switches on. A check that leans on the protocol library swaps its error for one of this engine's
 * own words. The functions work from their arguments alone, so they can be called in whatever
 * order suits the caller.
 */
#include "consensus/messages.h"

#include "protocol/values.h"

namespace veloran::consensus {

namespace {

// Indexed by Kind's numeric value in both parse and name, so the order has to match the enum:
// index 2 is "commit" and Kind::commit.
constexpr std::string_view kind_names[] = {"proposal", "prepare", "commit", "timeout"};

}  // namespace

Result<Kind> Kind::parse(const json::Value& value) {
  if (const std::string* text = value.as_string()) {
    for (std::uint8_t i = 0; i < std::size(kind_names); ++i) {
      if (*text == kind_names[i]) return Kind(static_cast<Value>(i));
    }
  }
  return fail("unknown ballot kind");
}

std::string_view Kind::name() const { return kind_names[value_]; }

const json::Value& member(const json::Value& value, std::string_view key) {
  // A miss returns a reference to this static null; a hit points into `value` and lasts no longer
  // than it.
  static const json::Value null;
  const json::Value* found = value.find(key);
  return found != nullptr ? *found : null;
}

Result<std::uint64_t> round_number(const json::Value& value) {
  const std::optional<std::uint64_t> round = value.as_u64();
  if (!round || *round > max_round) return fail("round");
  return *round;
}

Result<std::string> id(const json::Value& value) {
  Result<std::string_view> text = protocol::id(value);
  if (!text.ok()) return fail("identifier");
  return std::string(*text);
}

Status fields(const json::Value& message, std::initializer_list<std::string_view> keys) {
  if (!message.is_object()) return fail("message must be an object");
  if (!protocol::fields(message, keys).ok()) return fail("unexpected fields");
  return {};
}

bool timed(const protocol::State& state) {
  using protocol::Generation;
  return is_one_of(state.protocol, {Generation::v4, Generation::v5}) || state.registry_enabled();
}

bool payload_mode(const protocol::State& state) {
  using protocol::Generation;
  return is_one_of(state.protocol, {Generation::v9, Generation::v10});
}

json::Value checkpoint(const protocol::State& state, std::string_view owner) {
  // The height is the state's own, while the votes that receive accepts on top of it carry
  // state.height + 1.
  json::Object fresh{
      {"chain", state.chain},   {"owner", owner},        {"height", state.height}, {"parent", state.tip},
      {"round", 0},             {"timeouts", json::Object{}}, {"lock", nullptr},    {"valid", nullptr},
      {"signed", json::Object{}}, {"proposal", nullptr},
  };
  if (timed(state)) fresh.set("recovery", nullptr);
  if (state.leak_enabled()) fresh.set("presence", json::Object{});
  return fresh;
}

}  // namespace veloran::consensus
