#include "peers/dispatch.h"

#include "lib/json/reader.h"

namespace veloran::peers {

Result<Parsed> parse_frame(std::string_view payload, std::uint64_t limit) {
  if (payload.size() > limit) return fail("oversize");
  VL_ASSIGN(json::Value value, Unique::read(payload));
  json::Array* items = value.as_array();
  if (items == nullptr || items->size() != 2) return fail("frame");
  const std::string* kind = (*items)[0].as_string();
  json::Value& second = (*items)[1];
  if (kind != nullptr && *kind == "ping" && second.is_null()) return Parsed{Parsed::Kind::ping, {}};
  if (kind != nullptr && *kind == "data" && second.is_object()) return Parsed{Parsed::Kind::data, std::move(second)};
  if (kind != nullptr && *kind == "contact" && payload.size() <= contact_frame_limit) {
    return Parsed{Parsed::Kind::contact, std::move(second)};
  }
  return fail("payload");
}

}  // namespace veloran::peers
