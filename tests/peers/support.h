// Shared pieces of the mesh tests: a fresh network namespace with 198.18.0.1 on its
// loopback, and polling with bounded waits.
#pragma once

#include <chrono>
#include <functional>
#include <string>


namespace veloran::peers::testing {

// Moves the calling thread (and every thread and child it starts later) into a new
// network namespace whose loopback is up and also holds 198.18.0.1/24. False, with the
// reason in `why`, when no namespace can be made here.
bool enter_fresh_network(std::string& why);

// The namespace address every in-process mesh listens on.
inline constexpr const char* test_host = "198.18.0.1";

// Calls `step` until it answers true or `limit` passes (real time); its last answer.
bool eventually(const std::function<bool()>& step, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A network identifier for the tests.
std::string test_chain();

}  // namespace veloran::peers::testing

// Skips the test unless it runs in a fresh network namespace of its own.
#define VL_FRESH_NETWORK()                                          \
  do {                                                             \
    std::string vl_why;                                            \
    if (!::veloran::peers::testing::enter_fresh_network(vl_why)) { \
      GTEST_SKIP() << "no network namespace: " << vl_why;          \
    }                                                              \
  } while (false)
