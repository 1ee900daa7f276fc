// The network generations and what each one switches on.
//
// A generation name is parsed once, where it enters the ledger (genesis, upgrade), and
// carried as a Generation from then on; every rule asks the Generation, never the text.
// Only the exact names "ZT-mesh-v1" ... "ZT-mesh-v10" parse: any other text is
// `unknown`, which enables no gate and has no statement kinds of its own. A rule names
// the generations it holds in; generations are never ordered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>

namespace veloran::protocol {

enum class Generation : std::uint8_t { unknown, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10 };

// The rule gates and domain tags of one generation.
struct Rules {
  std::string_view name;  // the exact text; empty for unknown

  bool leak;        // inactivity leak
  bool registry;    // validator registry
  bool readiness;   // readiness proofs
  bool batch;       // transfer batches
  bool throughput;  // throughput rules
  bool staking;     // staking actions

  std::string_view vote_tag;  // prepare and commit statements
  // Proposal and timeout statements sign under their kind name followed by this
  // suffix ("timeout-v4"); unknown has none, so nothing of either kind can be signed.
  std::optional<std::string_view> kind_suffix;
  std::string_view leak_tag;  // leak statements: the signer's timeout vote
  // Domain of the admission root; empty where the registry is off.
  std::string_view admission_tag;
};

// Indexed by Generation. Columns in the order of Rules: name; the gates leak, registry,
// readiness, batch, throughput, staking; vote tag, kind suffix, leak tag, admission tag.
inline constexpr Rules generation_rules[] = {
    {"",            false, false, false, false, false, false, "vote-v2",  std::nullopt, "timeout-v5",  ""},
    {"ZT-mesh-v1",  false, false, false, false, false, false, "vote",     "",           "timeout-v5",  ""},
    {"ZT-mesh-v2",  false, false, false, false, false, false, "vote-v2",  "-v2",        "timeout-v5",  ""},
    {"ZT-mesh-v3",  false, false, false, false, false, false, "vote-v2",  "-v2",        "timeout-v5",  ""},
    {"ZT-mesh-v4",  false, false, false, false, false, false, "vote-v4",  "-v4",        "timeout-v5",  ""},
    {"ZT-mesh-v5",  true,  false, false, false, false, false, "vote-v5",  "-v5",        "timeout-v5",  ""},
    {"ZT-mesh-v6",  true,  true,  false, false, false, false, "vote-v6",  "-v6",        "timeout-v6",  "admission-v6"},
    {"ZT-mesh-v7",  true,  true,  true,  false, false, false, "vote-v7",  "-v7",        "timeout-v7",  "admission-v7"},
    {"ZT-mesh-v8",  true,  true,  true,  true,  false, false, "vote-v8",  "-v8",        "timeout-v8",  "admission-v7"},
    {"ZT-mesh-v9",  true,  true,  true,  true,  true,  false, "vote-v9",  "-v9",        "timeout-v9",  "admission-v7"},
    {"ZT-mesh-v10", true,  true,  true,  true,  true,  true,  "vote-v10", "-v10",       "timeout-v10", "admission-v10"},
};

constexpr const Rules& rules(Generation generation) {
  return generation_rules[static_cast<std::size_t>(generation)];
}

// The generation whose name is exactly `text`; unknown for any other text.
constexpr Generation parse_generation(std::string_view text) {
  for (std::size_t i = 1; i < std::size(generation_rules); ++i) {
    if (generation_rules[i].name == text) return static_cast<Generation>(i);
  }
  return Generation::unknown;
}

constexpr bool is_one_of(Generation generation, std::initializer_list<Generation> set) {
  for (Generation member : set) {
    if (generation == member) return true;
  }
  return false;
}

}  // namespace veloran::protocol
