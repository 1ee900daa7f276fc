// Checks arbitrary peer hellos: an accepted one names a well-formed identifier other
// than our own, and the signing order is decided the same way from either side.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/json/reader.h"
#include "lib/message.h"
#include "peers/transport/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veloran;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string chain(128, 'c');
  const std::string own(128, '1');
  Result<json::Value> hello = Unique::read(input);
  if (hello.ok()) {
    for (const std::optional<std::string>& expected : {std::optional<std::string>(), std::optional<std::string>(own)}) {
      Result<std::string> peer = peers::transport::check_hello(*hello, chain, own, expected);
      if (peer.ok() && (!identifier(*peer).ok() || *peer == own || expected)) std::abort();
    }
  }
  // Both ends of a simultaneous open that both carry the marker agree on one sender.
  const std::string other = input.size() >= 128 ? std::string(input.substr(0, 128)) : own + "x";
  const std::string nonce = "5a5473696d6f7031" + std::string(input.substr(0, std::min<std::size_t>(input.size(), 112)));
  if (other != own) {
    const bool mine = peers::transport::sends_first(true, true, own, other, nonce);
    const bool theirs = peers::transport::sends_first(true, true, other, own, nonce);
    if (mine == theirs) std::abort();
  }
  return 0;
}
