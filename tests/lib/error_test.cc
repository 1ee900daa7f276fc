/*
 * Checks how an error carries its message, causes and kind, how Result and Status hand errors up
 * through the macros, and what misuse of them does. The program replaces the global operator new
 * with a counting one, so the allocation test can compare the counter before and after a stretch
 * of code. The small functions between the tests are the call chains that the macros are tried on:
 * parse feeds doubled, which feeds checked.
 */
#include "lib/error.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Every allocation of this test program on the current thread, counted so that a test
// can prove that a piece of code allocates nothing.
namespace {
// One counter for each thread, so allocations made by another thread cannot disturb a measurement
// taken here.
thread_local std::size_t allocations = 0;
}  // namespace

// Kept out of line: inlined into a caller, g++ would pair the free below with that
// caller's new and warn of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocations;
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
// The sized form is replaced too, because the compiler may choose either one, and both must
// release with free what malloc gave.
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace veloran {
namespace {

TEST(Error, RendersTheMessageThenEachCauseOutermostFirst) {
  struct Case {
    const char* name;
    Error error;
    std::string rendered;
  };
  // Each context() becomes the new message and pushes the earlier one down to the causes; about()
  // leaves the message alone and puts its text first among the causes.
  const std::vector<Case> cases = {
      {"no context", fail("stale"), "Error: stale"},
      {"one context", fail("oversize").context("reading frame"), "Error: reading frame\n\nCaused by:\n    oversize"},
      {"two contexts", fail("disk I/O error").context("storing block").context("commit"),
       "Error: commit\n\nCaused by:\n    storing block\n    disk I/O error"},
      {"what it concerns below a word", fail("DPAPI").about("/p/identity.bin"),
       "Error: DPAPI\n\nCaused by:\n    /p/identity.bin"},
      {"what it concerns above the causes",
       fail("key file").context("/k: a symbolic link").context("DPAPI").about("/p/identity.bin"),
       "Error: DPAPI\n\nCaused by:\n    /p/identity.bin\n    /k: a symbolic link\n    key file"},
  };
  // The case name is printed on a mismatch, since all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(c.error.render(), c.rendered) << c.name;
}

TEST(Error, ContextKeepsReasonAndKind) {
  const Error storage = Error::storage("journal failed");
  const Error wrapped = storage.context("restore").context("start");  // from a const lvalue, then an rvalue
  EXPECT_TRUE(wrapped.is_storage());
  EXPECT_EQ(wrapped.kind(), ErrorKind::storage);
  EXPECT_EQ(wrapped.reason(), "journal failed");
  EXPECT_EQ(wrapped.message(), "start");
  // Causes run from the outermost to the reason: "start" is the message, so "restore" comes first
  // and "journal failed" last.
  EXPECT_EQ(wrapped.causes(), (std::vector<std::string>{"restore", "journal failed"}));
  EXPECT_EQ(storage.message(), "journal failed") << "context on a copy leaves the original";
  EXPECT_TRUE(storage.causes().empty());

  const Error other = fail("journal failed").context("restore").context("start");
  EXPECT_FALSE(other.is_storage());
  // The message and causes are the same on both sides here, so only the kind can make them
  // unequal.
  EXPECT_FALSE(other == wrapped) << "the kind tells them apart";

  const Error about = Error::storage("disk is full").context("database /p/ledger.sqlite").context("ledger integrity")
                          .about("profile /p");
  EXPECT_TRUE(about.is_storage()) << "saying what it concerns keeps the kind";
  EXPECT_EQ(about.message(), "ledger integrity");
  EXPECT_EQ(about.reason(), "disk is full");
}

Result<std::unique_ptr<int>> parse(bool ok) {
  if (!ok) return fail("invalid block");
  return std::make_unique<int>(7);
}

Result<int> doubled(bool ok) {
  // unique_ptr cannot be copied, so this compiles only if the macro moves the value out of the
  // Result.
  VL_ASSIGN(std::unique_ptr<int> value, parse(ok));
  return *value * 2;
}

Status checked(bool ok) {
  // VL_TRY is used on a Result<int>, whose value is dropped, and then on a Status, so both types
  // are covered.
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

Status succeed() { return {}; }

Status pass_on() {
  VL_TRY(succeed());
  return succeed();
}

TEST(Error, SuccessAllocatesNothing) {
  // Only differences from this reading count, as the test framework has allocated before.
  const std::size_t before = allocations;
  {
    const Status made;
    Status copied = made;
    const Status moved = std::move(copied);
    const Status returned = succeed();
    const Status passed_on = pass_on();
    Result<int> value = 7;
    const Result<int> value_moved = std::move(value);
    EXPECT_TRUE(made.ok() && moved.ok() && returned.ok() && passed_on.ok() && value_moved.ok());
  }
  // Taken before fail() runs and before the comparisons below, so neither adds to the count of the
  // successful part.
  const std::size_t by_success = allocations - before;
  const Status failed = fail("stale");
  const std::size_t by_failure = allocations - before - by_success;
  EXPECT_EQ(by_success, 0u);
  EXPECT_GT(by_failure, 0u) << "the counter sees the allocations of a failure";
}

TEST(ErrorDeathTest, MisusedResultStopsTheProgramNamingTheMisuse) {
  struct Case {
    const char* name;
    std::function<void()> misuse;
    const char* message;
  };
  // The messages expected below name "reading vote", the outermost context, and not the reason
  // "stale".
  const Result<int> failed = fail("stale").context("reading vote");
  const Result<int> succeeded = 7;
  const Status failed_status = fail("stale");
  const Status succeeded_status;
  // The messages are regular expressions, hence the escaped parentheses. Cases that build a
  // temporary call value() or error() on an rvalue, the others on a const lvalue.
  const std::vector<Case> cases = {
      {"value of a failure", [&] { (void)failed.value(); }, "value\\(\\) of a failed Result: reading vote"},
      {"dereferenced failure", [&] { (void)*failed; }, "value\\(\\) of a failed Result: reading vote"},
      {"value moved out of a failure", [&] { (void)Result<int>(failed).value(); }, "value\\(\\) of a failed Result"},
      {"error of a success", [&] { (void)succeeded.error(); }, "error\\(\\) of a successful Result"},
      {"error moved out of a success", [&] { (void)Result<int>(succeeded).error(); }, "error\\(\\) of a successful Result"},
      {"error of a successful Status", [&] { (void)succeeded_status.error(); }, "error\\(\\) of a successful Status"},
      {"error moved out of a successful Status", [&] { (void)Status().error(); }, "error\\(\\) of a successful Status"},
  };
  // Each misuse runs in a child process, so one that stops the program does not end the loop.
  for (const Case& c : cases) EXPECT_DEATH(c.misuse(), c.message) << c.name;
  EXPECT_EQ(failed_status.error().reason(), "stale") << "proper use still works";
}

}  // namespace
}  // namespace veloran
