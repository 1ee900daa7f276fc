// A fresh private directory for one test, removed with everything in it when dropped.
#pragma once

#include <string>

namespace veloran::testing {

class TempDir {
 public:
  // Under $TMPDIR (else /tmp); stops the process when it cannot be made.
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() joined with a name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace veloran::testing
