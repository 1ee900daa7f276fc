/*
 * Wraps an object message as the text of one data frame, refusing it before any frame is built if
 * it would exceed the limit.
 */
#include "peers/packet.h"

#include <string_view>

#include "lib/json/canonical.h"

namespace veloran::peers {

namespace {

constexpr std::string_view open = "[\"data\",";
constexpr std::string_view close = "]";

}  // namespace

Result<std::string> envelope(const json::Value& message, std::uint64_t limit) {
  if (!message.is_object()) return fail("payload");
  const std::string text = canonical(message);
  // With a limit of 100, canonical text of 91 bytes still fits.
  if (open.size() + text.size() + close.size() > limit) return fail("frame size");
  std::string body;
  body.reserve(open.size() + text.size() + close.size());
  body.append(open).append(text).append(close);
  return body;
}

}  // namespace veloran::peers
