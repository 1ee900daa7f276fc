// A separate test network made in one new directory: one profile per committee member
// ("0", "1", ...; only "0" holds the funding key) and the network bundle that
// installations carry ("network.public", the genesis document; "network.id", its chain
// identifier).
//
// Errors, in the order they are checked: "empty committee" (count 0); "supply" (more
// members than the supply limit admits); "oversize" (a genesis document longer than a
// profile reads); the system's error when the directory exists or its folder is
// missing; "directory"; key generation and random source errors; the genesis state's
// errors; the first failing member profile's error; the bundle files' errors. The
// first three come before anything is written or generated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/error.h"

namespace veloran::profile {

inline constexpr std::uint64_t test_network_reserve = 100000000000000;  // 10^14
inline constexpr std::uint64_t test_network_stake = 100000000000;       // 10^11 per member

// Makes the network in `dir` and returns its chain identifier (the text of
// "network.id").
Result<std::string> bootstrap(const std::string& dir, std::uint64_t count);

}  // namespace veloran::profile
