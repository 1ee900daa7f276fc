// The frame dispatch of the mesh's poll on arbitrary payloads: a data body is always an
// object and a contact frame never exceeds its bound.
#include <cstdint>
#include <cstdlib>

#include "peers/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veloran;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  Result<peers::Parsed> parsed = peers::parse_frame(payload, 65536);
  if (!parsed.ok()) return 0;
  if (payload.size() > 65536) std::abort();
  switch (parsed->kind) {
    case peers::Parsed::Kind::data:
      if (!parsed->value.is_object()) std::abort();
      break;
    case peers::Parsed::Kind::contact:
      if (payload.size() > peers::contact_frame_limit) std::abort();
      break;
    case peers::Parsed::Kind::ping:
      break;
  }
  return 0;
}
