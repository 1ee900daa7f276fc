// Feeds arbitrary bytes to the frame readers. Whatever they accept must pack back to
// exactly the bytes read: a frame stands for one value and one value has one frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/frame.h"

namespace {
constexpr std::uint64_t limit = 64ull << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veloran;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  for (bool wrapped : {false, true}) {
    Result<wire::Layout> outline = wire::layout(frame, limit, wrapped);
    if (!outline.ok()) continue;
    Result<json::Value> value = wire::unpack(frame, outline->header_end, outline->vote);
    if (!value.ok()) continue;
    Result<std::string> again =
        wire::pack(outline->vote ? wire::vote_magic : wire::record_magic, *value, limit);
    if (!again.ok() || *again != frame) std::abort();
  }
  return 0;
}
