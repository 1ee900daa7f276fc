/*
 * These tests pin down when a remembered vote may stand in for a real signature check and when an
 * entry is stored at all. Most start from state_of, whose states differ only in generation, chain
 * and tip being the same. plant stores an entry with a signature text that could never verify, so
 * an ok result from verify_one can only have come from the cache. Tests of storing use real
 * signatures instead and then look the entry up directly. The last test breaks the lock to see
 * which calls depend on it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "protocol/state.h"
#include "protocol/votes/vote_cache.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::protocol::votes {

// Poisons the cache's lock the only way it can happen: a holder leaves by an exception.
struct VoteCacheTestAccess {
  static void poison(VoteCache& cache) {
    try {
      // The guard has to be a named local: it is still held at the throw and is released during
      // unwinding, which is what poisons the lock. A temporary would be released at the end of
      // this statement, before the exception starts.
      auto guard = cache.lock_.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
};

namespace {

using veloran::testing::outcome;
using veloran::testing::hex_id;
using veloran::testing::key_text;

const std::string block = hex_id('b');
constexpr std::uint64_t round = 4;

const crypto::Key& voter_key() { return *veloran::testing::test_key(0); }

State state_of(Generation generation) {
  State state;
  state.protocol = generation;
  state.chain = hex_id('c');
  state.tip = hex_id('7');
  // key_text(0) must be the text of voter_key's public key, since real_signature is checked
  // against this entry.
  state.validators.insert(voter_key().address(), Validator{key_text(0), hex_id('0'), 10});
  return state;
}

std::string statement_of(const State& state, std::string_view phase = "prepare") {
  // EXPECT_ is used because ASSERT_ cannot appear in a function that returns a value. A failure is
  // recorded and the caller goes on with an empty statement.
  Result<std::string> bytes = state.statement(phase, block, voter_key().address(), round);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

// One real signature per generation that needs one: signing costs about 60 ms.
const std::string& real_signature(Generation generation) {
  // Both signatures are made on the first call, whichever generation is asked for. They cover the
  // prepare phase, `block` and `round`, so a check with other values would refuse them.
  static const std::string v6 = *voter_key().sign64(statement_of(state_of(Generation::v6)));
  static const std::string v7 = *voter_key().sign64(statement_of(state_of(Generation::v7)));
  return generation == Generation::v6 ? v6 : v7;
}

// An entry claiming a signature that was never valid: a lookup that trusts it verified
// nothing.
void plant(const State& state, std::string statement, std::string signature = "not a signature") {
  // A failed ASSERT_TRUE leaves only this function, not the calling test. The insert works on a
  // const State because vote_cache is reached through a pointer.
  ASSERT_TRUE(
      state.vote_cache->insert("prepare", voter_key().address(), {key_text(0), std::move(statement), signature}).ok());
}

TEST(VoteCache, EntriesAreTrustedFromTheSeventhGeneration) {
  const struct {
    Generation generation;
    bool trusted;
  } rows[] = {{Generation::v1, false}, {Generation::v4, false}, {Generation::v5, false}, {Generation::v6, false},
              {Generation::v7, true},  {Generation::v8, true},  {Generation::v9, true},  {Generation::v10, true}};
  for (const auto& row : rows) {
    const State state = state_of(row.generation);
    const std::string statement = statement_of(state);
    plant(state, statement);
    // The final false asks verify_one not to remember the vote. With this signature a real check
    // must fail, so the result equals whether the planted entry was believed.
    const Status checked = state.verify_one("prepare", voter_key().address(), "not a signature", statement, false);
    EXPECT_EQ(checked.ok(), row.trusted) << rules(row.generation).name << ": " << outcome(checked);
  }
}

TEST(VoteCache, AnyDifferenceForcesARealCheck) {
  const State planted = state_of(Generation::v7);
  const std::string statement = statement_of(planted);
  struct Row {
    const char* name;
    State state;
    std::string phase, signature, statement;
    bool trusted;
  };
  State rekeyed = planted;  // shares the cache
  // Phase and address still lead to the planted entry, but its key no longer equals the
  // validator's, so the entry must not count.
  rekeyed.validators.insert_or_assign(voter_key().address(), Validator{key_text(1), hex_id('0'), 10});
  const Row rows[] = {
      {"same vote", planted, "prepare", "not a signature", statement, true},
      {"validator key changed", rekeyed, "prepare", "not a signature", statement, false},
      {"other statement", planted, "prepare", "not a signature", statement + "x", false},
      {"other phase", planted, "commit", "not a signature", statement, false},
      {"other signature", planted, "prepare", "not a signature either", statement, false},
  };
  // Planting after the rows are built still reaches them, because copies of a State point to the
  // same cache.
  plant(planted, statement);
  for (const Row& row : rows) {
    const Status checked = row.state.verify_one(row.phase, voter_key().address(), row.signature, row.statement, false);
    EXPECT_EQ(checked.ok(), row.trusted) << row.name << ": " << outcome(checked);
  }
}

TEST(VoteCache, CheckVoteRemembersOnlyFromTheSeventhGeneration) {
  for (Generation generation : {Generation::v6, Generation::v7}) {
    const State state = state_of(generation);
    ASSERT_EQ(outcome(state.check_vote("prepare", block, voter_key().address(), real_signature(generation), round)),
              "ok")
        << rules(generation).name;
    // The lookup has two layers: the Result fails only when the cache itself cannot be read, while
    // an ok Result holding a null pointer means that there is no entry.
    const auto entry = state.vote_cache->find("prepare", voter_key().address());
    ASSERT_TRUE(entry.ok()) << rules(generation).name;
    if (generation == Generation::v6) {
      EXPECT_EQ(*entry, nullptr);
      continue;
    }
    ASSERT_NE(*entry, nullptr);
    EXPECT_EQ((*entry)->key, key_text(0));
    EXPECT_EQ((*entry)->statement, statement_of(state));
    EXPECT_EQ((*entry)->signature, real_signature(generation));
  }
}

TEST(VoteCache, NothingIsRememberedWithoutAskingOrAfterAFailure) {
  const State state = state_of(Generation::v7);
  const std::string address = voter_key().address();
  EXPECT_EQ(outcome(state.verify_one("prepare", address, real_signature(Generation::v7), statement_of(state), false)),
            "ok");
  std::string altered = real_signature(Generation::v7);
  // Choosing between two letters guarantees that the character really changes, whatever it was.
  altered[1000] = altered[1000] == 'A' ? 'B' : 'A';
  EXPECT_NE(outcome(state.check_vote("prepare", block, address, altered, round)), "ok");
  // One lookup covers both steps: an entry left by the successful verify_one or by the failed
  // check_vote would show up here.
  const auto entry = state.vote_cache->find("prepare", address);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(*entry, nullptr);
}

TEST(VoteCache, UnknownVoterIsInactive) {
  const State state = state_of(Generation::v7);
  // "x" is no signature, yet the outcome is "inactive": the missing validator is reported before
  // the signature matters.
  EXPECT_EQ(outcome(state.verify_one("prepare", hex_id('e'), "x", "bytes", true)), "inactive");
}

TEST(VoteCache, PoisonedLockFailsWithVoteCache) {
  const State cached = state_of(Generation::v7);
  const State uncached = state_of(Generation::v6);
  VoteCacheTestAccess::poison(*cached.vote_cache);
  VoteCacheTestAccess::poison(*uncached.vote_cache);
  const std::string address = voter_key().address();
  // A lock failure is reported as such and does not fall back to a real check. The next line shows
  // this with a signature that would have passed.
  EXPECT_EQ(outcome(cached.verify_one("prepare", address, "x", statement_of(cached), false)), "vote cache");
  EXPECT_EQ(outcome(cached.check_vote("prepare", block, address, real_signature(Generation::v7), round)), "vote cache");
  EXPECT_EQ(outcome(cached.vote_cache->insert("prepare", address, {})), "vote cache");
  // A generation without the cache never touches the lock.
  EXPECT_EQ(outcome(uncached.check_vote("prepare", block, address, real_signature(Generation::v6), round)), "ok");
}

}  // namespace
}  // namespace veloran::protocol::votes
