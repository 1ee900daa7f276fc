// Endpoint texts: an accepted host is lower case, and its text reads back to itself.
#include <cstdint>
#include <cstdlib>

#include "peers/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veloran;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool listening : {false, true}) {
    Result<peers::Endpoint> parsed = peers::endpoint(text, listening);
    if (!parsed.ok()) continue;
    for (const char c : parsed->host) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    Result<peers::Endpoint> again = peers::endpoint(parsed->text(), listening);
    if (!again.ok() || *again != *parsed) std::abort();
  }
  return 0;
}
