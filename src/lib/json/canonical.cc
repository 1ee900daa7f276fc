#include "lib/json/canonical.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "lib/json/utf8.h"

namespace veloran {
namespace {

using json::detail::any_below;
using json::detail::any_equal;
using json::detail::any_from_7f;
using json::detail::load8;

// A text that is not UTF-8 has no canonical form; signing some lossy stand-in for it
// would let two different values share one signature.
[[noreturn]] void stop_unwritable() {
  std::fputs("JSON value\n", stderr);
  std::abort();
}

constexpr char hex_digits[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  const char escape[6] = {'\\', 'u', hex_digits[(unit >> 12) & 0xF], hex_digits[(unit >> 8) & 0xF],
                          hex_digits[(unit >> 4) & 0xF], hex_digits[unit & 0xF]};
  out.append(escape, sizeof escape);
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// Length of the compact form if no text needs an escape: exact for the usual values
// (identifiers, base64, numbers), and a lower bound otherwise. Walks the nodes only.
std::size_t size_without_escapes(const json::Value& value) {
  using Type = json::Value::Type;
  switch (value.type()) {
    case Type::null:
      return 4;
    case Type::boolean:
      return *value.as_bool() ? 4 : 5;
    case Type::unsigned_number:
      return decimal_digits(*value.as_u64());
    case Type::negative_number:
      return 1 + decimal_digits(0 - static_cast<std::uint64_t>(*value.as_i64()));
    case Type::string:
      return value.as_string()->size() + 2;
    case Type::array: {
      const json::Array& elements = *value.as_array();
      std::size_t size = 2 + (elements.empty() ? 0 : elements.size() - 1);
      for (const json::Value& element : elements) size += size_without_escapes(element);
      return size;
    }
    case Type::object: {
      const json::Object& members = *value.as_object();
      std::size_t size = 2 + (members.empty() ? 0 : members.size() - 1);
      for (const auto& [key, member] : members) size += key.size() + 3 + size_without_escapes(member);
      return size;
    }
  }
  return 0;
}

// First pass: compact JSON with only the mandatory escapes; bytes of 0x7F and above are
// copied through and noted.
class CompactWriter {
 public:
  CompactWriter(std::string& out, const json::Value& root) : out_(out), root_(root) {}

  void value(const json::Value& value);
  bool wrote_from_7f() const { return from_7f_ != 0; }

 private:
  template <class Number>
  void number(Number n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out_.append(digits, end);
  }
  void text(std::string_view text);
  void escape(unsigned char c);
  void make_room(std::size_t more);

  std::string& out_;
  const json::Value& root_;
  bool sized_ = false;  // the buffer has grown to the whole value's size once
  std::uint64_t from_7f_ = 0;  // nonzero once a byte of 0x7F or above was copied
};

void CompactWriter::value(const json::Value& value) {
  using Type = json::Value::Type;
  switch (value.type()) {
    case Type::null:
      out_.append("null", 4);
      return;
    case Type::boolean:
      if (*value.as_bool()) {
        out_.append("true", 4);
      } else {
        out_.append("false", 5);
      }
      return;
    case Type::unsigned_number:
      number(*value.as_u64());
      return;
    case Type::negative_number:
      number(*value.as_i64());
      return;
    case Type::string:
      text(*value.as_string());
      return;
    case Type::array: {
      out_.push_back('[');
      bool first = true;
      for (const json::Value& element : *value.as_array()) {
        if (!first) out_.push_back(',');
        first = false;
        this->value(element);
      }
      out_.push_back(']');
      return;
    }
    case Type::object: {
      out_.push_back('{');
      bool first = true;
      for (const auto& [key, member] : *value.as_object()) {
        if (!first) out_.push_back(',');
        first = false;
        text(key);
        out_.push_back(':');
        this->value(member);
      }
      out_.push_back('}');
      return;
    }
  }
}

// Large values are mostly long texts. Growing by doubling would copy and fault in
// about twice the final size, so the first time a text does not fit, the buffer grows
// to the size of the whole value; later growth (escapes) is left to the string.
void CompactWriter::make_room(std::size_t more) {
  if (sized_ || out_.size() + more <= out_.capacity()) return;
  sized_ = true;
  out_.reserve(std::max(out_.size() + more, size_without_escapes(root_)));
}

void CompactWriter::text(std::string_view text) {
  make_room(text.size() + 2);
  out_.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // start of the bytes not yet copied
  while (p != end) {
    if (end - p >= 8) {
      const std::uint64_t word = load8(p);
      if (!(any_below(word, 0x20) | any_equal(word, '"') | any_equal(word, '\\'))) {
        from_7f_ |= any_from_7f(word);
        p += 8;
        continue;
      }
    }
    // This word holds a byte to escape (or the text is nearly done): go byte by byte.
    const char* const stop = end - p >= 8 ? p + 8 : end;
    for (; p != stop; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (needs_escape(c)) {
        out_.append(run, p);
        escape(c);
        run = p + 1;
      } else {
        from_7f_ |= c >= 0x7F;
      }
    }
  }
  out_.append(run, p);
  out_.push_back('"');
}

void CompactWriter::escape(unsigned char c) {
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\b': short_form = 'b'; break;
    case '\t': short_form = 't'; break;
    case '\n': short_form = 'n'; break;
    case '\f': short_form = 'f'; break;
    case '\r': short_form = 'r'; break;
    default: break;
  }
  if (short_form != 0) {
    const char escape[2] = {'\\', short_form};
    out_.append(escape, 2);
  } else {
    append_u_escape(out_, c);
  }
}

// Second pass: every character from U+007F up becomes \uXXXX (a surrogate pair above
// U+FFFF). Only texts can hold such bytes, so the structure is copied unchanged.
std::string escape_from_7f(const std::string& compact) {
  std::string out;
  out.reserve(compact.size());
  const char* p = compact.data();
  const char* const end = p + compact.size();
  const char* run = p;
  while (p != end) {
    if (end - p >= 8 && !any_from_7f(load8(p))) {
      p += 8;
      continue;
    }
    if (static_cast<unsigned char>(*p) < 0x7F) {
      ++p;
      continue;
    }
    out.append(run, p);
    char32_t code_point;
    const int length = json::detail::decode_utf8(reinterpret_cast<const unsigned char*>(p),
                                                 reinterpret_cast<const unsigned char*>(end), code_point);
    if (length == 0) stop_unwritable();
    if (code_point < 0x10000) {
      append_u_escape(out, code_point);
    } else {
      const char32_t offset = code_point - 0x10000;
      append_u_escape(out, 0xD800 + (offset >> 10));
      append_u_escape(out, 0xDC00 + (offset & 0x3FF));
    }
    p += length;
    run = p;
  }
  out.append(run, p);
  return out;
}

}  // namespace

std::string canonical(const json::Value& value) {
  std::string out;
  out.reserve(128);
  CompactWriter writer(out, value);
  writer.value(value);
  if (!writer.wrote_from_7f()) return out;
  return escape_from_7f(out);
}

namespace {

constexpr std::size_t stream_chunk = 64 * 1024;

}  // namespace

CanonicalStream::CanonicalStream(Sink sink) : sink_(std::move(sink)) { buffer_.reserve(stream_chunk + 4096); }

void CanonicalStream::separate() {
  if (follows_) buffer_.push_back(',');
  follows_ = false;
}

void CanonicalStream::drain_when_full() {
  if (buffer_.size() < stream_chunk) return;
  sink_(buffer_);
  buffer_.clear();
}

void CanonicalStream::begin_array() {
  separate();
  buffer_.push_back('[');
}

void CanonicalStream::end_array() {
  buffer_.push_back(']');
  follows_ = true;
  drain_when_full();
}

void CanonicalStream::begin_object() {
  separate();
  buffer_.push_back('{');
}

void CanonicalStream::end_object() {
  buffer_.push_back('}');
  follows_ = true;
  drain_when_full();
}

void CanonicalStream::key(std::string_view name) {
  text(name);
  buffer_.push_back(':');
  follows_ = false;
}

void CanonicalStream::value(const json::Value& value) {
  using Type = json::Value::Type;
  switch (value.type()) {
    case Type::unsigned_number:
      number(*value.as_u64());
      return;
    case Type::string:
      text(*value.as_string());
      return;
    case Type::boolean:
      boolean(*value.as_bool());
      return;
    case Type::array:
      begin_array();
      for (const json::Value& element : *value.as_array()) this->value(element);
      end_array();
      return;
    case Type::object:
      begin_object();
      for (const auto& [name, member] : *value.as_object()) {
        key(name);
        this->value(member);
      }
      end_object();
      return;
    case Type::null:
    case Type::negative_number:
      separate();
      buffer_ += canonical(value);
      follows_ = true;
      return;
  }
}

void CanonicalStream::number(std::uint64_t n) {
  separate();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  buffer_.append(digits, end);
  follows_ = true;
  drain_when_full();
}

void CanonicalStream::text(std::string_view text) {
  separate();
  // Identifiers, addresses and base64 need no escape: they are copied as they are.
  bool plain = true;
  std::size_t i = 0;
  for (; plain && i + 8 <= text.size(); i += 8) {
    const std::uint64_t word = load8(text.data() + i);
    plain = !(any_below(word, 0x20) | any_equal(word, '"') | any_equal(word, '\\') | any_from_7f(word));
  }
  for (; plain && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    plain = !needs_escape(c) && c < 0x7F;
  }
  if (plain) {
    buffer_.push_back('"');
    buffer_.append(text);
    buffer_.push_back('"');
  } else {
    buffer_ += canonical(json::Value(text));
  }
  follows_ = true;
  drain_when_full();
}

void CanonicalStream::boolean(bool b) {
  separate();
  buffer_.append(b ? "true" : "false");
  follows_ = true;
}

void CanonicalStream::finish() {
  if (!buffer_.empty()) sink_(buffer_);
  buffer_.clear();
}

}  // namespace veloran
