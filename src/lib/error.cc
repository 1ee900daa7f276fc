#include "lib/error.h"

namespace veloran {

std::string Error::render() const {
  std::string out = "Error: " + message();
  const auto below = causes();
  if (!below.empty()) {
    out += "\n\nCaused by:";
    for (const auto& cause : below) out += "\n    " + cause;
  }
  return out;
}

}  // namespace veloran
