/*
 * Builds repeatable JSON values and frame bytes for the wire tests. Signature bytes come from a
 * seeded generator, so equal arguments give equal samples. A test starts from a well-formed vote
 * or record and passes it through with or without, which edit one member of their own copy and
 * return it. Those calls can therefore be nested to put two defects into one sample.
 */
#include "samples.h"

#include <cassert>
#include <random>

#include "crypto/base64.h"
#include "crypto/key.h"

namespace veloran::wire::samples {
namespace {

// The object holding the last key of `path`.
json::Object& parent_of(json::Value& value, std::initializer_list<std::string_view> path) {
  // The last key is not looked up, so it may be absent: for {"commit", "b"} the loop steps into
  // "commit" and stops. Earlier keys must name objects that are present, because the pointers are
  // dereferenced directly.
  assert(path.size() > 0);
  json::Value* at = &value;
  for (auto key = path.begin(); key + 1 != path.end(); ++key) at = at->as_object()->find(*key);
  return *at->as_object();
}

}  // namespace

std::string blob(std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(crypto::signature_size, '\0');
  // Each byte keeps the low eight bits of one draw; the standard fixes the mt19937 sequence, so
  // blobs agree across platforms.
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::string signature(std::uint32_t seed) { return crypto::b64(blob(seed)); }

json::Value vote(std::string_view voter, std::uint32_t seed) {
  return json::Object{{"kind", "prepare"},
                      {"height", 7},
                      {"round", 3},
                      {"voter", voter},
                      {"parent", hex_id('1')},
                      {"value", hex_id('2')},
                      {"signature", signature(seed)}};
}

json::Value record(std::initializer_list<char> prepare, std::initializer_list<char> commit) {
  json::Object prepared, committed;
  for (char voter : prepare) prepared.set(hex_id(voter), signature(voter));
  // The offset makes a voter's two signatures differ: 'b' is 98 in ASCII, giving seeds 98 and 198.
  for (char voter : commit) committed.set(hex_id(voter), signature(voter + 100));
  json::Object block{{"height", 7}, {"parent", hex_id('1')}, {"transactions", json::Array{}}};
  return json::Object{{"block", std::move(block)},
                      {"round", 3},
                      {"prepare", std::move(prepared)},
                      {"commit", std::move(committed)}};
}

std::string frame(std::string_view magic, std::uint32_t header_length, std::string_view header,
                  std::size_t slots, std::uint32_t seed) {
  std::string bytes(magic);
  // Big-endian, so 300 becomes 00 00 01 2C. The length is written as given, even when it disagrees
  // with header.
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(header_length >> shift));
  bytes.append(header);
  for (std::size_t i = 0; i < slots; ++i) bytes += blob(seed + static_cast<std::uint32_t>(i));
  return bytes;
}

std::string frame(std::string_view magic, std::string_view header, std::size_t slots, std::uint32_t seed) {
  return frame(magic, static_cast<std::uint32_t>(header.size()), header, slots, seed);
}

json::Value with(json::Value value, std::initializer_list<std::string_view> path, json::Value member) {
  parent_of(value, path).set(std::string(*(path.end() - 1)), std::move(member));
  return value;
}

json::Value without(json::Value value, std::initializer_list<std::string_view> path) {
  parent_of(value, path).erase(*(path.end() - 1));
  return value;
}

}  // namespace veloran::wire::samples
