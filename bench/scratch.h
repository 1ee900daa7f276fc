// What the benchmark programs that lay down profiles share: one scratch folder per run
// (holding the key stores' master key too) and a stop on any failure of the set-up,
// which would make the timings meaningless.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "lib/error.h"

namespace veloran::bench {

// A folder of the run, with the master key of the key stores inside it too.
inline const std::string& scratch() {
  static const std::string path = [] {
    std::string pattern = "/tmp/veloran-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
    return pattern;
  }();
  return path;
}

inline void must(const Status& status) {
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.error().render().c_str());
    std::abort();
  }
}

template <class T>
T must(Result<T> result) {
  if (!result.ok()) {
    std::fprintf(stderr, "%s\n", result.error().render().c_str());
    std::abort();
  }
  return std::move(result).value();
}

}  // namespace veloran::bench
