/*
 * Runs the program once to create a network, then derives member endpoints and options from
 * indexes alone, so every process is given matching addresses.
 */
#include "network/cluster.h"

#include <gtest/gtest.h>

#include "main/child.h"
#include "peers/support.h"

namespace veloran::app::testing {

// Group 2 is the number nested inside group 1. Height starts at 1, while round and epoch may be 0.
const std::regex commit_line(
    "^(ZT-mesh-v([1-9]|10)) block=([1-9][0-9]*) round=([0-9]+) epoch=([0-9]+) tip=([0-9a-f]{16})$");

std::string bootstrap(const std::string& folder, std::size_t count) {
  const Finished made = run({"--bootstrap", folder, "--count", std::to_string(count)});
  EXPECT_EQ(made.status, 0) << made.err;
  if (made.status != 0 || made.out.empty()) return "";
  // Drops the final character; the emptiness check above keeps size() - 1 from wrapping around.
  return made.out.substr(0, made.out.size() - 1);
}

std::string member_endpoint(std::size_t i) {
  return std::string(peers::testing::test_host) + ":" + std::to_string(31100 + i);
}

std::vector<std::string> member_arguments(std::size_t i, std::size_t count) {
  std::vector<std::string> arguments = {"--listen", member_endpoint(i), "--interval", std::to_string(interval),
                                        "--timeout", std::to_string(timeout)};
  for (std::size_t j = 0; j < count; ++j) {
    if (j != i) arguments.insert(arguments.end(), {"--seed", member_endpoint(j)});
  }
  return arguments;
}

}  // namespace veloran::app::testing
