// Delivery of the branch engine's blocks, head votes and queued payments to validator
// peers, one message at a time with acknowledgements, and the pacing of the node's own
// head votes.
//
// Per peer, delivery runs in three phases: blocks (one outstanding block, resent every
// 2 s until acknowledged), then head votes (one per vote map per pass, resent after
// 2 s while unacknowledged, sent again when the voter's vote changes), then queued
// payments (one per 3 s).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/clock.h"
#include "lib/json/value.h"
#include "lib/ordered_map.h"
#include "peers/send.h"

namespace veloran::branches {

// The mesh's send; a message that was not queued is simply offered again on a later
// pass.
using peers::Send;

}  // namespace veloran::branches

namespace veloran::branches::delivery {

inline constexpr std::chrono::seconds resend_after{2};  // blocks and votes
inline constexpr std::chrono::seconds relay_every{3};   // queued payments

// A head vote sent to the peer and not yet acknowledged.
struct Flight {
  std::string tip;
  std::uint64_t slot = 0;
  Instant resend;
};

// The last vote the peer acknowledged for a voter.
struct Acked {
  std::uint64_t slot = 0;
  std::string tip;
};

// The delivery state of one peer. The vote maps are indexed like the tree's votes
// (choice::latest, choice::conflicting) and keyed by voter.
struct Delivery {
  std::uint64_t next_block = 0;             // position in the tree's links
  std::optional<Instant> block_retry;       // no resend of that block before this
  std::array<std::uint64_t, 2> cursors{};   // where the next scan of each vote map starts
  std::uint64_t relay_cursor = 0;           // where the next scan of the queue starts
  std::array<OrderedMap<std::string, Flight>, 2> in_flight;
  std::array<OrderedMap<std::string, Acked>, 2> acked;
  std::optional<Instant> relay_retry;       // no payment relayed before this

  // What the last scan of a vote map found: nothing to send while the votes stay at
  // `revision`, until the first unacknowledged vote comes due at `until`. An idle pass
  // then costs nothing per vote (acknowledgements only ever make less to send).
  struct Quiet {
    std::uint64_t revision = 0;
    Instant until;
  };
  std::array<std::optional<Quiet>, 2> quiet;
  std::uint64_t seen = 0;  // the last pass that found the peer connected
};

// Head votes are spread over groups: one per 32 validators, at most 32.
std::uint64_t vote_groups(std::size_t validators);

// Whether a validator that has voted before re-votes in this slot: its group (the first
// 16 hexadecimal digits of its identifier, modulo the groups) is the slot's.
bool in_vote_turn(std::size_t validators, std::string_view own, std::uint64_t slot);

}  // namespace veloran::branches::delivery
