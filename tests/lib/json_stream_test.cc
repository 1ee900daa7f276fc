/*
 * Checks that writing JSON piece by piece through a stream gives the same bytes as the canonical
 * text of the equal tree. A helper collects what the stream hands to its sink and can record the
 * size of each chunk. One test streams whole values; the other drives the single calls over a
 * large table and compares the digest as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "lib/json/value.h"
#include "lib/message.h"

namespace veloran {
namespace {

using json::Array;
using json::Object;
using json::Value;

// The text is complete only after finish(), so it is called here for every writer. Chunk sizes are
// recorded only when a vector is passed.
std::string streamed(const std::function<void(CanonicalStream&)>& write, std::vector<std::size_t>* chunks = nullptr) {
  std::string out;
  CanonicalStream stream([&](std::string_view bytes) {
    out.append(bytes);
    if (chunks != nullptr) chunks->push_back(bytes.size());
  });
  write(stream);
  stream.finish();
  return out;
}

TEST(CanonicalStream, WritesTheBytesOfTheEqualTree) {
  const std::vector<std::pair<const char*, Value>> cases = {
      {"nested containers", Object{{"a", Array{Object{}, Array{}, ""}}, {"b", Object{{"c", Array{1, 2}}}}}},
      {"literals and signs", Array{nullptr, true, false, -5, 0, std::uint64_t{18446744073709551615u}}},
      {"escapes in keys and texts", Object{{"k\n\"", "v\\\x01"}, {"\xC3\xA9", "\xF0\x9F\x98\x80 \x7f"}}},
      {"long plain text", Value(std::string(1000, 'a'))},
      {"escape at the end of a word", Value(std::string(15, 'b') + "\"")},
      {"a bare scalar", Value(7)},
  };
  for (const auto& [name, value] : cases) {
    const Value& tree = value;  // clang 14 cannot capture a structured binding
    EXPECT_EQ(streamed([&](CanonicalStream& s) { s.value(tree); }), canonical(tree)) << name;
  }
}

// Written piece by piece, as the ledger writes its state list: many chunks, one text.
TEST(CanonicalStream, PiecesAcrossChunksMatchTheTreeAndItsDigest) {
  Object table;
  // Row 300 becomes "2c300": [300,2100,true], as 300 % 256 is 44, or 0x2c. The hex prefix keeps
  // the sorted order away from the order of insertion.
  for (std::uint64_t i = 0; i < 3000; ++i) table.set(to_hex(std::string(1, static_cast<char>(i % 256))) + std::to_string(i), Array{i, i * 7, i % 2 == 0});
  const Value tree = Array{5, Value(table), "tail"};
  const auto write = [&](CanonicalStream& s) {
    s.begin_array();
    s.number(5);
    s.begin_object();
    // Iterating the table supplies the keys in the order the tree's text has them.
    for (const auto& [name, row] : table) {
      s.key(name);
      s.begin_array();
      s.number(*row.as_array()->at(0).as_u64());
      s.number(*row.as_array()->at(1).as_u64());
      s.boolean(*row.as_array()->at(2).as_bool());
      s.end_array();
    }
    s.end_object();
    s.text("tail");
    s.end_array();
  };
  std::vector<std::size_t> chunks;
  EXPECT_EQ(streamed(write, &chunks), canonical(tree));
  // With a single chunk, the comparison above would not have crossed a chunk boundary.
  EXPECT_GT(chunks.size(), 1u);
  EXPECT_EQ(streamed_digest("state", write), digest("state", tree));
}

}  // namespace
}  // namespace veloran
