// Canonical JSON: the one byte form of a value that is signed, hashed, stored and sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/json/value.h"

namespace veloran {

// Compact, object keys in ascending byte order, every character from U+007F up written
// as \uXXXX (surrogate pairs above U+FFFF). Always pure ASCII; equal values give equal bytes.
// Texts must be UTF-8 (the strict reader yields nothing else); a text that is not has no
// canonical form and stops the program with "JSON value".
std::string canonical(const json::Value& value);

// canonical() of a value written piece by piece, for values too large to be worth
// building as a tree first: the pieces reach `sink` in chunks of about 64 KiB, the rest
// on finish(). The caller writes one well-formed value: object members in ascending key
// byte order, each key() followed by exactly one value. The bytes are then exactly
// those of canonical() of the equal tree.
class CanonicalStream {
 public:
  using Sink = std::function<void(std::string_view)>;

  explicit CanonicalStream(Sink sink);
  CanonicalStream(const CanonicalStream&) = delete;
  CanonicalStream& operator=(const CanonicalStream&) = delete;

  void begin_array();
  void end_array();
  void begin_object();
  void end_object();
  void key(std::string_view name);
  void value(const json::Value& value);
  void number(std::uint64_t n);
  void text(std::string_view text);
  void boolean(bool b);
  // Hands the bytes not yet delivered to the sink.
  void finish();

 private:
  void separate();  // the comma before a member or element that follows another
  void drain_when_full();

  Sink sink_;
  std::string buffer_;
  bool follows_ = false;  // a complete value was just written at this level
};

}  // namespace veloran
