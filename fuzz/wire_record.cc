// Feeds arbitrary bytes to the stored-record reader. An accepted record certificate,
// stored again as a frame, must read back as the same value; one read from a frame
// must store as exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/frame.h"
#include "wire/record.h"

namespace {
constexpr std::uint64_t limit = 64ull << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veloran;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<json::Value> record = wire::decode_record(bytes, limit);
  if (!record.ok()) return 0;
  Result<std::string> frame = wire::encode_record(*record);
  // A JSON record may hold signature texts that no frame slot can carry.
  if (!frame.ok()) {
    if (bytes.starts_with(wire::record_magic)) std::abort();
    return 0;
  }
  if (bytes.starts_with(wire::record_magic) && *frame != bytes) std::abort();
  Result<json::Value> again = wire::decode_record(*frame, wire::record_frame_limit);
  if (!again.ok() || *again != *record) std::abort();
  return 0;
}
