// Feeds arbitrary bytes, read as JSON, to the wallet attestation writer. Whatever it
// accepts must be a "ZT9A" frame that gives the attestation back: a canonical header
// whose vote texts are empty, then one slot per vote in voter order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/base64.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "wire/frame.h"

namespace {
constexpr std::uint64_t limit = 64ull << 20;

std::uint64_t read_be32(std::string_view bytes) {
  std::uint64_t n = 0;
  for (const char c : bytes.substr(0, 4)) n = (n << 8) | static_cast<unsigned char>(c);
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veloran;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!wire::shape(text).ok()) return 0;
  Result<json::Value> attestation = Unique::read(text);
  if (!attestation.ok()) return 0;
  Result<std::string> frame = wire::wallet_attestation(*attestation, limit);
  if (!frame.ok()) return 0;

  const std::string_view bytes = *frame;
  if (bytes.size() < wire::prefix_size || bytes.substr(0, 4) != wire::attestation_magic) std::abort();
  const std::uint64_t header_size = read_be32(bytes.substr(4));
  if (header_size > bytes.size() - wire::prefix_size) std::abort();
  const std::string_view header = bytes.substr(wire::prefix_size, header_size);
  Result<json::Value> rebuilt = Unique::read(header);
  if (!rebuilt.ok() || canonical(*rebuilt) != header) std::abort();

  json::Value* votes = rebuilt->as_object() != nullptr ? rebuilt->as_object()->find("votes") : nullptr;
  if (votes == nullptr || votes->as_object() == nullptr) std::abort();
  json::Object& list = *votes->as_object();
  const std::string_view slots = bytes.substr(wire::prefix_size + header_size);
  if (slots.size() != list.size() * wire::slot_size) std::abort();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& [voter, text] = list.at_index(i);
    if (text.as_string() == nullptr || !text.as_string()->empty()) std::abort();
    *list.find(voter) = json::Value(crypto::b64(slots.substr(i * wire::slot_size, wire::slot_size)));
  }
  if (*rebuilt != *attestation) std::abort();
  return 0;
}
