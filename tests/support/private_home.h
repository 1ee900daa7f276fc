// A private home for the process: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and LOCALAPPDATA
// point into a fresh temporary folder, so that tests (and the programs they start, which
// inherit the environment) never touch the real user's key store or profiles.
#pragma once

#include <string>

namespace veloran::testing {

// Sets the variables on the first call (any later call returns the same folder). The
// folder is removed when the process ends.
const std::string& private_home();

}  // namespace veloran::testing
