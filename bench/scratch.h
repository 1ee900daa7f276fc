// What the benchmark programs that lay down profiles share: one scratch folder per run
// (holding the key stores' master key too) and a stop on any failure of the set-up,
// which would make the timings meaningless.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "lib/error.h"

namespace veloran::bench {

// A folder of the run, with the master key of the key stores inside it too; removed
// when the program ends (ledgers of a run take hundreds of megabytes).
inline const std::string& scratch() {
  struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder = [] {
    std::string pattern = "/tmp/veloran-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
    return Folder{pattern};
  }();
  return folder.path;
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
