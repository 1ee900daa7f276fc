// What the process learns of itself from the environment.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>

#include "support/scoped_env.h"

namespace veloran::platform {
namespace {

// The lookup tries LOCALAPPDATA, then XDG_DATA_HOME, then HOME, with one row for each fallback.
// The first two values come back as they are, while HOME gets a suffix: "/h" becomes
// "/h/.local/share".
TEST(LocalAppData, FirstSetVariableOfThree) {
  const struct {
    const char* name;
    const char* local;  // nullptr: unset
    const char* data_home;
    const char* home;
    std::optional<std::string> expected;  // none: "LOCALAPPDATA"
  } rows[] = {
      {"LOCALAPPDATA first", "/l", "/d", "/h", "/l"},
      {"then XDG_DATA_HOME", nullptr, "/d", "/h", "/d"},
      {"then HOME's data folder", nullptr, nullptr, "/h", "/h/.local/share"},
      {"an empty value counts as unset", "", "", "/h", "/h/.local/share"},
      {"none of them", nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& row : rows) {
    // Each variable is put back when the row ends.
    const veloran::testing::ScopedEnv local("LOCALAPPDATA", "");
    const veloran::testing::ScopedEnv data_home("XDG_DATA_HOME", "");
    const veloran::testing::ScopedEnv home("HOME", "");
    // setenv cannot express absence, so a null value goes to unsetenv. This keeps the unset rows
    // apart from the row with empty strings, which must give the same fallback.
    const auto set = [](const char* name, const char* value) {
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("LOCALAPPDATA", row.local);
    set("XDG_DATA_HOME", row.data_home);
    set("HOME", row.home);
    const Result<std::string> found = local_app_data();
    if (row.expected) {
      // Stops the test here on an error, so that the next line has a value to dereference.
      ASSERT_TRUE(found.ok()) << row.name;
      EXPECT_EQ(*found, *row.expected) << row.name;
    } else {
      ASSERT_FALSE(found.ok()) << row.name;
      // With nothing set, the error names the first variable of the lookup order, not HOME, the
      // last.
      EXPECT_EQ(found.error().reason(), "LOCALAPPDATA") << row.name;
    }
  }
}

}  // namespace
}  // namespace veloran::platform
