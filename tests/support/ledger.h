// Ledger states for the protocol tests, built field by field.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "protocol/state.h"
#include "support/outcome.h"

namespace veloran::testing {

// A state of `generation` whose validators hex_id(digit) hold the given stakes, inserted
// in the given order, under made-up keys and owners: enough for the rules that read
// only stakes, as long as no signature is verified. Chain hex_id('c'), tip hex_id('7'),
// everything else as a fresh State has it.
inline protocol::State staked_state(protocol::Generation generation,
                                    std::initializer_list<std::pair<char, std::uint64_t>> stakes) {
  protocol::State state;
  state.protocol = generation;
  state.chain = hex_id('c');
  state.tip = hex_id('7');
  for (const auto& [digit, stake] : stakes) {
    state.validators.insert(hex_id(digit), protocol::Validator{"key", hex_id('0'), stake});
  }
  return state;
}

}  // namespace veloran::testing
