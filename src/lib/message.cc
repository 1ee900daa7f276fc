/*
 * Frames a value's canonical JSON with a prefix, a domain and a zero byte, either assembled in
 * memory or fed part by part to SHA3-512. The builders share the two constants below and the same
 * order of parts, so signed bytes and digests agree; a change to one builder must be made in the
 * others too. The identifier check and the clock keep no state.
 */
#include "lib/message.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lib/hash.h"
#include "lib/json/canonical.h"

namespace veloran {

namespace {
constexpr std::string_view prefix = "ZT/mesh/1/";
// The length is given because a view made from the literal alone would end at the zero byte and be
// empty.
constexpr std::string_view separator("\0", 1);
}  // namespace

std::string message(std::string_view domain, const json::Value& value) {
  const std::string body = canonical(value);
  std::string out;
  out.reserve(prefix.size() + domain.size() + separator.size() + body.size());
  out.append(prefix).append(domain).append(separator).append(body);
  return out;
}

std::string message_prefix(std::string_view domain) {
  std::string out;
  out.append(prefix).append(domain).append(separator);
  return out;
}

std::string digest(std::string_view domain, const json::Value& value) {
  // Hashed in parts: the message itself is never assembled.
  return sha3_512_hex({prefix, domain, separator, canonical(value)});
}

std::string streamed_digest(std::string_view domain, const std::function<void(CanonicalStream&)>& write) {
  Sha3Stream hash;
  hash.update(prefix);
  hash.update(domain);
  hash.update(separator);
  CanonicalStream stream([&](std::string_view bytes) { hash.update(bytes); });
  write(stream);
  stream.finish();
  return hash.finish_hex();
}

Status identifier(std::string_view text) {
  if (text.size() != 128) return fail("identifier");
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail("identifier");
  }
  return {};
}

std::uint64_t now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Checked before the unsigned cast, which would turn -1 into 2^64 - 1.
  if (since_epoch.count() < 0) {
    // Every timestamp, timeout and period depends on the clock; there is no way on.
    std::fputs("system clock before epoch\n", stderr);
    std::abort();
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace veloran
