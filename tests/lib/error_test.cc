#include "lib/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace veloran {
namespace {

TEST(Error, RendersTheMessageThenEachCauseOutermostFirst) {
  struct Case {
    const char* name;
    Error error;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {"no context", fail("stale"), "Error: stale"},
      {"one context", fail("oversize").context("reading frame"), "Error: reading frame\n\nCaused by:\n    oversize"},
      {"two contexts", fail("disk I/O error").context("storing block").context("commit"),
       "Error: commit\n\nCaused by:\n    storing block\n    disk I/O error"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.render(), c.rendered) << c.name;
}

TEST(Error, ContextKeepsReasonAndKind) {
  const Error storage = Error::storage("journal failed");
  const Error wrapped = storage.context("restore").context("start");  // from a const lvalue, then an rvalue
  EXPECT_TRUE(wrapped.is_storage());
  EXPECT_EQ(wrapped.kind(), ErrorKind::storage);
  EXPECT_EQ(wrapped.reason(), "journal failed");
  EXPECT_EQ(wrapped.message(), "start");
  EXPECT_EQ(wrapped.causes(), (std::vector<std::string>{"restore", "journal failed"}));
  EXPECT_EQ(storage.message(), "journal failed") << "context on a copy leaves the original";
  EXPECT_TRUE(storage.causes().empty());

  const Error other = fail("journal failed").context("restore").context("start");
  EXPECT_FALSE(other.is_storage());
  EXPECT_FALSE(other == wrapped) << "the kind tells them apart";
}

Result<std::unique_ptr<int>> parse(bool ok) {
  if (!ok) return fail("invalid block");
  return std::make_unique<int>(7);
}

Result<int> doubled(bool ok) {
  VL_ASSIGN(std::unique_ptr<int> value, parse(ok));
  return *value * 2;
}

Status checked(bool ok) {
  VL_TRY(doubled(ok));
  VL_TRY(Status());
  return {};
}

TEST(Error, TryAndAssignPassErrorsUpAndValuesOn) {
  ASSERT_TRUE(doubled(true).ok());
  EXPECT_EQ(*doubled(true), 14);
  EXPECT_TRUE(checked(true).ok());
  const Status failed = checked(false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().reason(), "invalid block");
  EXPECT_TRUE(failed.error().causes().empty()) << "passing up adds no context";
}

}  // namespace
}  // namespace veloran
