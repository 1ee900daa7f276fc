// What the tests of a network of node processes share: the test network the program
// makes, where each member listens, the options every member runs with, and the commit
// line each node prints per block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace veloran::app::testing {

inline constexpr std::uint64_t interval = 1;  // seconds; the shortest the rules allow
inline constexpr std::uint64_t timeout = 2;   // seconds: a round of a dead leader gives way this fast

// Groups: 1 generation, 3 height, 4 round, 5 epoch, 6 tip.
extern const std::regex commit_line;

// Makes a fresh test network of `count` members in `folder` (member i's profile in
// folder/i); its chain identifier, or empty after a failure the test has been told of.
std::string bootstrap(const std::string& folder, std::size_t count);

// Member i's listen endpoint inside the test's namespace.
std::string member_endpoint(std::size_t i);

// --listen, --interval, --timeout and a --seed for every other member.
std::vector<std::string> member_arguments(std::size_t i, std::size_t count);

}  // namespace veloran::app::testing
