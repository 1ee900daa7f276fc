/*
 * Renders an error chain as text for people, and aborts the process when a Result is misread.
 */
#include "lib/error.h"

#include <cstdio>
#include <cstdlib>

namespace veloran {

std::string Error::render() const {
  std::string out = "Error: " + message();
  const auto below = causes();
  if (!below.empty()) {
    out += "\n\nCaused by:";
    // causes() runs outermost first, so the original reason is printed last.
    for (const auto& cause : below) out += "\n    " + cause;
  }
  return out;
}

namespace detail {

void misused_result(const char* misuse, const Error* error) {
  if (error != nullptr) {
    std::fprintf(stderr, "%s: %s\n", misuse, error->message().c_str());
  } else {
    std::fprintf(stderr, "%s\n", misuse);
  }
  std::abort();
}

}  // namespace detail

}  // namespace veloran
