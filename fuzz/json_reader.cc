// Feeds arbitrary bytes to the strict reader. Whatever it accepts must have a canonical
// form that is pure ASCII and reads back as an equal value with the same canonical bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json/canonical.h"
#include "lib/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veloran;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<json::Value> value = Unique::read(text);
  if (!value.ok()) return 0;
  const std::string form = canonical(*value);
  for (const char c : form) {
    if (static_cast<unsigned char>(c) >= 0x7F) std::abort();
  }
  Result<json::Value> again = Unique::read(form);
  if (!again.ok() || *again != *value || canonical(*again) != form) std::abort();
  return 0;
}
