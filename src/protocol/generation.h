// The network generations and what each one switches on.
//
// A generation name is parsed once, where it enters the ledger (genesis, upgrade), and
// carried as a Generation from then on; every rule asks the Generation, never the text.
// Only the exact names "ZT-mesh-v1" ... "ZT-mesh-v10" parse: any other text is
// `unknown`, which enables no gate and has no statement kinds of its own. Generations
// are sets, not a scale: a rule names the generations it holds in, so code never
// orders them.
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

  bool leak = false;        // inactivity leak
  bool registry = false;    // validator registry
  bool readiness = false;   // readiness proofs
  bool batch = false;       // transfer batches
  bool throughput = false;  // throughput rules
  bool staking = false;     // staking actions

  std::string_view vote_tag;  // prepare and commit statements
  // Proposal and timeout statements sign under their kind name followed by this
  // suffix ("timeout-v4"); unknown has none, so nothing of either kind can be signed.
  std::optional<std::string_view> kind_suffix;
  std::string_view leak_tag;  // leak statements: the signer's timeout vote
  // Domain of the admission root; empty where the registry is off.
  std::string_view admission_tag;
};

// Indexed by Generation.
inline constexpr Rules generation_rules[] = {
    {.name = "", .vote_tag = "vote-v2", .leak_tag = "timeout-v5"},
    {.name = "ZT-mesh-v1", .vote_tag = "vote", .kind_suffix = "", .leak_tag = "timeout-v5"},
    {.name = "ZT-mesh-v2", .vote_tag = "vote-v2", .kind_suffix = "-v2", .leak_tag = "timeout-v5"},
    {.name = "ZT-mesh-v3", .vote_tag = "vote-v2", .kind_suffix = "-v2", .leak_tag = "timeout-v5"},
    {.name = "ZT-mesh-v4", .vote_tag = "vote-v4", .kind_suffix = "-v4", .leak_tag = "timeout-v5"},
    {.name = "ZT-mesh-v5", .leak = true, .vote_tag = "vote-v5", .kind_suffix = "-v5", .leak_tag = "timeout-v5"},
    {.name = "ZT-mesh-v6", .leak = true, .registry = true,
     .vote_tag = "vote-v6", .kind_suffix = "-v6", .leak_tag = "timeout-v6", .admission_tag = "admission-v6"},
    {.name = "ZT-mesh-v7", .leak = true, .registry = true, .readiness = true,
     .vote_tag = "vote-v7", .kind_suffix = "-v7", .leak_tag = "timeout-v7", .admission_tag = "admission-v7"},
    {.name = "ZT-mesh-v8", .leak = true, .registry = true, .readiness = true, .batch = true,
     .vote_tag = "vote-v8", .kind_suffix = "-v8", .leak_tag = "timeout-v8", .admission_tag = "admission-v7"},
    {.name = "ZT-mesh-v9", .leak = true, .registry = true, .readiness = true, .batch = true, .throughput = true,
     .vote_tag = "vote-v9", .kind_suffix = "-v9", .leak_tag = "timeout-v9", .admission_tag = "admission-v7"},
    {.name = "ZT-mesh-v10", .leak = true, .registry = true, .readiness = true, .batch = true, .throughput = true,
     .staking = true,
     .vote_tag = "vote-v10", .kind_suffix = "-v10", .leak_tag = "timeout-v10", .admission_tag = "admission-v10"},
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
