#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "branches/branches.h"
#include "fixture.h"
#include "lib/crash_point.h"
#include "profile/database.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::branches {
namespace {

using namespace veloran::branches::testing;
using veloran::testing::hex_id;
using veloran::testing::outcome;

std::map<std::string, std::uint64_t> stored_slots(const Store& store) {
  std::map<std::string, std::uint64_t> slots;
  for (const Reservation& row : store.reservations()) slots[row.kind] = static_cast<std::uint64_t>(row.slot);
  return slots;
}

// A step that fails between the reservation and the signature leaves the slot reserved
// on disk: neither this engine nor a restarted one signs it again, with any tip.
TEST(BranchCrash, FailedStepLosesTheSlot) {
  for (const char* point : {"branch.reserved", "branch.sign"}) {
    Store store;
    const protocol::State state = network();
    Clock clock = SimulatedClock(start_time).clock();
    Branches engine = opened(store, state, 0, clock);
    crash_points::fail_at(point);
    EXPECT_EQ(outcome(engine.sign("head", 10, hex_id('a'))), std::string("crash point ") + point);
    crash_points::reset();
    EXPECT_EQ(stored_slots(store).at("head"), 10u) << point;
    EXPECT_EQ(outcome(engine.sign("head", 10, hex_id('b'))), "reserved branch slot") << point;

    Branches restarted = opened(store, state, 0, clock);
    EXPECT_EQ(restarted.reservations().at("head"), 10u) << point;
    EXPECT_EQ(outcome(restarted.sign("head", 10, hex_id('b'))), "reserved branch slot") << point;
    EXPECT_EQ(outcome(restarted.sign("head", 11, hex_id('b'))), "ok") << point;
  }
}

// What a signer reports through the pipe right after each signature.
struct Signature {
  char kind;  // 'h' or 'b'
  std::uint64_t slot;
  std::uint64_t tip;  // index into the tips below
};

// A signer killed at random moments, restarted each time on the same files, trying
// every time first the slot it had reserved last (with another tip) and then the next.
// After every kill no signed slot lies above the stored reservation, and no slot was
// ever signed with two tips.
TEST(BranchCrash, KilledSignerNeverSignsASlotTwice) {
  Store store;
  const protocol::State state = network();
  (void)veloran::testing::test_key(0);  // made before any child, which inherits it
  // The tables exist before the first child, which may die before it gets to them.
  (void)opened(store, state, 0, SimulatedClock(start_time).clock());
  const std::string ledger_path = store.ledger_path();
  const std::vector<std::string> tips = {hex_id('a'), hex_id('b'), hex_id('c')};
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::mt19937_64 random(seed);
  std::map<std::pair<char, std::uint64_t>, std::uint64_t> signed_tips;
  std::size_t signatures = 0;

  // A loaded machine can kill the first signers before they sign: once 30 kills brought no
  // signature, each signer is left to make its first one before the kill is timed.
  for (int kill = 0; kill < 30 || (signatures == 0 && kill < 40); ++kill) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::uint64_t child_seed = random();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      std::mt19937_64 choose(child_seed);
      Result<sqlite::Database> ledger = sqlite::Database::open(ledger_path, profile::ledger_settings);
      if (!ledger.ok()) _exit(3);
      Result<Branches> engine = Branches::open(store.dir.path(), *ledger, state, veloran::testing::test_key(0),
                                               SimulatedClock(start_time).clock());
      if (!engine.ok()) _exit(4);
      for (;;) {
        const char kind = choose() % 2 == 0 ? 'h' : 'b';
        const std::string name = kind == 'h' ? "head" : "block";
        const auto reserved = engine->reservations().find(name);
        for (std::uint64_t slot = reserved == engine->reservations().end() ? 1 : reserved->second;; ++slot) {
          const std::uint64_t tip = choose() % tips.size();
          const Result<std::string> signature = engine->sign(name, slot, tips[tip]);
          if (signature.ok()) {
            const Signature made{kind, slot, tip};
            if (::write(pipe_fds[1], &made, sizeof made) != sizeof made) _exit(5);
            break;
          }
          if (signature.error().reason() != "reserved branch slot") _exit(6);
        }
      }
    }
    ::close(pipe_fds[1]);
    if (kill >= 30 && signatures == 0) {
      pollfd signed_one{pipe_fds[0], POLLIN, 0};
      (void)::poll(&signed_one, 1, 120'000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 200));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "seed " << seed << ": the signer stopped by itself, status " << status;

    const std::map<std::string, std::uint64_t> reserved = stored_slots(store);
    for (Signature made{}; ::read(pipe_fds[0], &made, sizeof made) == sizeof made; ++signatures) {
      const std::string name = made.kind == 'h' ? "head" : "block";
      ASSERT_TRUE(reserved.contains(name)) << "seed " << seed << " kill " << kill;
      EXPECT_LE(made.slot, reserved.at(name))
          << "seed " << seed << " kill " << kill << ": signed above the reservation";
      const auto [entry, fresh] = signed_tips.try_emplace({made.kind, made.slot}, made.tip);
      EXPECT_TRUE(fresh) << "seed " << seed << " kill " << kill << ": " << name << " slot " << made.slot
                         << " signed twice";
    }
    ::close(pipe_fds[0]);
  }
  EXPECT_GT(signatures, 0u) << "seed " << seed << ": the signers never got to sign";
}

}  // namespace
}  // namespace veloran::branches
