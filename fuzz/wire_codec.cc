// Feeds arbitrary bytes to the codecs of the peer transport. A frame that decodes must
// encode back to exactly its bytes; a JSON message that encodes to a frame must decode
// back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/reader.h"
#include "wire/frame.h"
#include "wire/record.h"

namespace {
constexpr std::uint64_t limit = 64ull << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veloran;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<std::optional<wire::Layout>> outline = wire::frame_layout(bytes, limit);
  if (!outline.ok()) return 0;
  if (*outline) {
    Result<json::Value> message = wire::decode_frame(bytes, **outline);
    if (!message.ok()) return 0;
    Result<std::optional<std::string>> again = wire::encode_frame(*message, limit);
    if (!again.ok() || !*again || **again != bytes) std::abort();
    return 0;
  }

  if (!wire::shape(bytes).ok()) return 0;
  Result<json::Value> message = Unique::read(bytes);
  if (!message.ok()) return 0;
  Result<std::optional<std::string>> frame = wire::encode_frame(*message, limit);
  if (!frame.ok() || !*frame) return 0;
  Result<std::optional<wire::Layout>> framed = wire::frame_layout(**frame, limit);
  if (!framed.ok() || !*framed) std::abort();
  Result<json::Value> back = wire::decode_frame(**frame, **framed);
  if (!back.ok() || *back != *message) std::abort();
  return 0;
}
