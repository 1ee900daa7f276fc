/*
 * Creates one temporary folder on the first call and points the process's home variables into it.
 */
#include "support/private_home.h"

#include <stdlib.h>

#include "support/temp_dir.h"

namespace veloran::testing {

const std::string& private_home() {
  static const TempDir home;
  // Must follow home, whose path it reads. Being static, it runs once.
  static const bool set = [] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    ::setenv("LOCALAPPDATA", home.file("local").c_str(), 1);
    return true;
  }();
  (void)set;
  return home.path();
}

}  // namespace veloran::testing
