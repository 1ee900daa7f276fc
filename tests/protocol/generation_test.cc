/*
 * Pins the tables that tie behaviour to a generation: its name, its feature gates and the tags it
 * puts into signed statements. The expected values are written out for every generation and for
 * unknown, so a change to any of them has to be made here as well.
 */
#include "protocol/generation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "protocol/state.h"

namespace veloran::protocol {
namespace {

using namespace std::string_view_literals;

// Goes both ways for v1 to v10: the name parses to the enumerator whose number is n, and the rules
// of that enumerator give the same name back. The enumerators must therefore keep their numeric
// values.
TEST(Generation, OnlyTheExactNamesParse) {
  for (int n = 1; n <= 10; ++n) {
    const std::string name = "ZT-mesh-v" + std::to_string(n);
    const Generation generation = parse_generation(name);
    EXPECT_EQ(static_cast<int>(generation), n) << name;
    EXPECT_EQ(rules(generation).name, name);
  }
  // No prefix, case folding, padding or ordering of names is used.
  for (std::string_view text : {"ZT-mesh-v100"sv, "ZT-mesh-v11"sv, "ZT-mesh-v0"sv, "ZT-mesh-v01"sv, "zt-mesh-v5"sv,
                                "ZT-MESH-V5"sv, "ZT-mesh-v5 "sv, " ZT-mesh-v5"sv, "ZT-mesh-v5\0"sv, "ZT-mesh-v"sv,
                                "v5"sv, ""sv}) {
    // The sv suffix keeps the length of the literal, so the entry ending in \0 really contains a
    // zero byte and must not be taken for v5.
    EXPECT_EQ(parse_generation(text), Generation::unknown) << '"' << text << '"';
  }
  EXPECT_EQ(rules(Generation::unknown).name, "");
}

// Once a gate opens it stays open in later generations: leak from v5, registry from v6, readiness
// from v7, batch from v8, throughput from v9 and staking from v10. An unknown generation opens
// none.
TEST(Generation, GatesOfTheState) {
  struct Row {
    Generation generation;
    bool leak, registry, readiness, batch, throughput, staking;
  };
  const Row rows[] = {
      {Generation::v1, false, false, false, false, false, false},
      {Generation::v2, false, false, false, false, false, false},
      {Generation::v3, false, false, false, false, false, false},
      {Generation::v4, false, false, false, false, false, false},
      {Generation::v5, true, false, false, false, false, false},
      {Generation::v6, true, true, false, false, false, false},
      {Generation::v7, true, true, true, false, false, false},
      {Generation::v8, true, true, true, true, false, false},
      {Generation::v9, true, true, true, true, true, false},
      {Generation::v10, true, true, true, true, true, true},
      {Generation::unknown, false, false, false, false, false, false},
  };
  for (const Row& row : rows) {
    // A default state with only its protocol set, so the gates must follow from the generation
    // alone.
    State state;
    state.protocol = row.generation;
    SCOPED_TRACE(std::string("generation \"") + std::string(rules(row.generation).name) + "\"");
    EXPECT_EQ(state.leak_enabled(), row.leak);
    EXPECT_EQ(state.registry_enabled(), row.registry);
    EXPECT_EQ(state.readiness_enabled(), row.readiness);
    EXPECT_EQ(state.batch_enabled(), row.batch);
    EXPECT_EQ(state.throughput_enabled(), row.throughput);
    EXPECT_EQ(state.staking_enabled(), row.staking);
  }
}

// Vote and leak tags are pinned by the statement bytes in the vote tests; these are the
// tags no statement of the ledger signs.
TEST(Generation, KindSuffixesAndAdmissionTags) {
  // The suffix is optional because v1 has an empty one, which is valid, while unknown has none at
  // all. Neighbours may share a value: v3 keeps "-v2", and v8 and v9 keep "admission-v7", so
  // neither column can be computed from the number.
  struct Row {
    Generation generation;
    std::optional<std::string_view> kind_suffix;
    std::string_view admission_tag;
  };
  const Row rows[] = {
      {Generation::v1, "", ""},
      {Generation::v2, "-v2", ""},
      {Generation::v3, "-v2", ""},
      {Generation::v4, "-v4", ""},
      {Generation::v5, "-v5", ""},
      {Generation::v6, "-v6", "admission-v6"},
      {Generation::v7, "-v7", "admission-v7"},
      {Generation::v8, "-v8", "admission-v7"},
      {Generation::v9, "-v9", "admission-v7"},
      {Generation::v10, "-v10", "admission-v10"},
      {Generation::unknown, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("generation \"") + std::string(rules(row.generation).name) + "\"");
    EXPECT_EQ(rules(row.generation).kind_suffix, row.kind_suffix);
    EXPECT_EQ(rules(row.generation).admission_tag, row.admission_tag);
  }
}

}  // namespace
}  // namespace veloran::protocol
