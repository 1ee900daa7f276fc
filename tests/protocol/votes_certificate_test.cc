/*
 * These tests cover how State judges a set of votes as a certificate and how it shrinks a stored
 * record to the votes it needs. Certificates with real signatures come from one shared fixture,
 * signed on first use. The tests of quorum, recovery and leak rules use votes that are numbers, so
 * the outcome "text" means that the earlier checks let the set through to the votes themselves.
 * The Compact tests need no signatures that verify, only texts that can be told apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/hash.h"
#include "lib/json/value.h"
#include "protocol/state.h"
#include "protocol/votes/vote_cache.h"
#include "support/keys.h"
#include "support/ledger.h"
#include "support/outcome.h"

namespace veloran::protocol {
namespace {

using veloran::testing::outcome;
using veloran::testing::hex_id;
using veloran::testing::staked_state;

using json::Array;
using json::Object;
using json::Value;

constexpr std::size_t signed_voters = 20;
constexpr std::uint64_t stake_each = 100;  // T = 2000: a quorum needs 14 voters

// A "ZT-mesh-v6" state of 20 real validators and a prepare vote from each, signed once
// per process on all cores (about 60 ms a signature).
struct SignedVotes {
  State state;
  std::string block = sha3_512_hex("certified block");
  std::vector<std::string> voters;      // ascending addresses
  std::vector<std::string> signatures;  // by voter

  SignedVotes() {
    state.protocol = Generation::v6;
    state.chain = sha3_512_hex("certificate test chain");
    state.tip = sha3_512_hex("certificate test parent");
    state.height = 9;
    std::vector<const crypto::Key*> keys;
    for (std::size_t i = 0; i < signed_voters; ++i) keys.push_back(testing::test_key(i).get());
    // Sorting before the loops makes voters[i], keys[i] and signatures[i] belong together, with i
    // as the position in address order. The test of the first failure relies on that order.
    std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->address() < b->address(); });
    for (const crypto::Key* key : keys) {
      voters.push_back(key->address());
      state.validators.insert(key->address(), Validator{crypto::b64(key->public_key()), hex_id('0'), stake_each});
    }
    // The leader depends on the validators, so they must all be inserted first. It is worked out
    // once and then only read by the threads.
    const std::string leader = *state.leader(0);
    // The vector gets its full size before a thread starts. Each thread then writes just its own
    // element and nothing reallocates, so no lock is needed.
    signatures.resize(signed_voters);
    std::vector<std::thread> signers;
    for (std::size_t i = 0; i < signed_voters; ++i) {
      // A failed signing leaves the signature empty, which every certificate refuses.
      signers.emplace_back([&, i] {
        // The index is captured by value because the loop goes on changing it. The other captures
        // are references to members and locals, which stay alive until the joins below.
        Result<std::string> statement = state.vote_data("prepare", block, voters[i], 0, leader);
        Result<std::string> signature = statement.ok() ? keys[i]->sign64(*statement) : std::move(statement);
        if (signature.ok()) signatures[i] = *std::move(signature);
      });
    }
    // Joining here is required: destroying a joinable std::thread terminates the program, and the
    // fixture must be complete before a test reads it.
    for (std::thread& signer : signers) signer.join();
  }

  // The first n votes, the one at `altered` (if any) with one base64 digit changed.
  Value votes(std::size_t n, std::size_t altered = signed_voters) const {
    Object set;
    // The default for `altered` is signed_voters, an index that i never reaches, so nothing is
    // changed. n may be at most signed_voters, or the vectors are read past their end.
    for (std::size_t i = 0; i < n; ++i) set.set(voters[i], i == altered ? alter(signatures[i]) : signatures[i]);
    return set;
  }

  static std::string alter(std::string signature) {
    // The text must be longer than 40000 characters. The change is deterministic, so altering the
    // same signature twice gives equal texts, and a test can work out the expected error
    // separately.
    signature[40000] = signature[40000] == 'A' ? 'B' : 'A';
    return signature;
  }
};

const SignedVotes& signed_votes() {
  // Signing starts when the first test asks for the fixture, not at program load. Later tests
  // share the same const object.
  static const SignedVotes fixture;
  return fixture;
}

Result<std::uint64_t> certify(const SignedVotes& f, const Value& votes) {
  // The current time passed in equals the state's own time, so no recovery delay has passed, and
  // round 0 needs none. The last argument means that there is no action.
  return f.state.certificate("prepare", f.block, votes, 0, f.state.time, Value());
}

TEST(Certificate, RealVotesPassOnBothPaths) {
  const SignedVotes& f = signed_votes();
  // Each count is above the 14 voters needed. The returned stake is that of the votes given, for
  // example 15 * 100 = 1500, not the total of 2000.
  for (std::size_t n : {15u, 16u, 20u}) {
    const Result<std::uint64_t> stake = certify(f, f.votes(n));
    ASSERT_TRUE(stake.ok()) << n << " votes: " << outcome(stake);
    EXPECT_EQ(*stake, n * stake_each) << n << " votes";
  }
}

TEST(Certificate, OneAlteredSignatureFailsOnBothPaths) {
  const SignedVotes& f = signed_votes();
  for (std::size_t n : {15u, 16u, 20u}) {
    // For 15 votes the positions are 0, 7 and 14. The other 14 votes would still hold 1400, enough
    // for a quorum, so a failure shows that a bad vote sinks the whole set instead of being left
    // out.
    for (std::size_t altered : {std::size_t{0}, n / 2, n - 1}) {
      // The expected error comes from checking the same altered text directly, so the certificate
      // has to pass on the error of the single check unchanged.
      const std::string expected = outcome(crypto::check_signature(
          f.state.validators.find(f.voters[altered])->key, SignedVotes::alter(f.signatures[altered]),
          *f.state.statement("prepare", f.block, f.voters[altered], 0)));
      // If the changed digit still gave a valid signature, the comparison below would prove
      // nothing.
      ASSERT_NE(expected, "ok");
      EXPECT_EQ(outcome(certify(f, f.votes(n, altered))), expected) << n << " votes, vote " << altered << " altered";
    }
  }
}

TEST(Certificate, FewVotesReportTheFirstFailureInVoterOrder) {
  const SignedVotes& f = signed_votes();
  const std::string bad_signature =
      outcome(crypto::check_signature(f.state.validators.find(f.voters[3])->key, SignedVotes::alter(f.signatures[3]),
                                      *f.state.statement("prepare", f.block, f.voters[3], 0)));
  // Votes 3 and 9 are both bad, in different ways, and the second set swaps the two kinds. The
  // error must follow the lower position, even when the later vote has the simpler fault of not
  // being a text.
  Value signature_then_text = f.votes(15, 3);
  signature_then_text.as_object()->set(f.voters[9], 7);
  Value text_then_signature = f.votes(15, 9);
  text_then_signature.as_object()->set(f.voters[3], 7);
  EXPECT_EQ(outcome(certify(f, signature_then_text)), bad_signature);
  EXPECT_EQ(outcome(certify(f, text_then_signature)), "text");
}

Value numbered_votes(std::initializer_list<char> voters) {
  Object set;
  for (char digit : voters) set.set(hex_id(digit), 1);  // numbers: refused as "text" when reached
  return set;
}

TEST(Certificate, ShapeQuorumAndLeakErrors) {
  constexpr std::uint64_t late = 1700000000 + 100000;  // recovery stages up to 200 are open
  // Five voters with stake 10 each make T = 50. All five pass the quorum, while the three voters
  // of a later row hold only 30.
  const Value all = numbered_votes({'1', '2', '3', '4', '5'});
  // This leak lacks voter 5, who does vote, and so gives "leak signer". With voter 5 added, the
  // same votes get as far as "text".
  Object leak_without_5;
  for (char digit : {'1', '2', '3', '4'}) leak_without_5.set(hex_id(digit), "x");
  Object full_leak = leak_without_5;
  full_leak.set(hex_id('5'), "x");
  struct Row {
    const char* name;
    Generation generation;
    Value votes;
    std::uint64_t round, now;
    Value action;
    const char* expected;
  };
  // The expected text is the first refusal. Round 1000000 appears both with `late` and with the
  // state's own time, and only the latter is premature.
  const Row rows[] = {
      {"votes reach the signature check", Generation::v6, all, 0, late, Value(), "text"},
      {"vote set not an object", Generation::v6, Array{}, 0, late, Value(), "no quorum"},
      {"too little stake", Generation::v6, numbered_votes({'1', '2', '3'}), 0, late, Value(), "no quorum"},
      {"premature round", Generation::v6, all, 1000000, 1700000000, Value(), "premature recovery or invalid round"},
      {"leak in stage 0", Generation::v6, all, 0, late, Object{{"leak", full_leak}}, "no quorum"},
      {"leak array", Generation::v6, all, 1000000, late, Object{{"leak", Array{}}}, "object"},
      {"leak signer missing", Generation::v6, all, 1000000, late, Object{{"leak", leak_without_5}}, "leak signer"},
      {"all leak signers", Generation::v6, all, 1000000, late, Object{{"leak", full_leak}}, "text"},
  };
  for (const Row& row : rows) {
    State state = staked_state(row.generation, {{'1', 10}, {'2', 10}, {'3', 10}, {'4', 10}, {'5', 10}});
    // The times in the rows are measured from this value: `late` lies 100000 seconds after it.
    state.time = 1700000000;
    EXPECT_EQ(outcome(state.certificate("commit", hex_id('b'), row.votes, row.round, row.now, row.action)),
              row.expected)
        << row.name;
  }
}

TEST(Certificate, UpgradeToTheFifthGenerationNeedsTheStageZeroThreshold) {
  // T = 100 in "ZT-mesh-v4": stage 1 needs 65, stage 0 needs 67; voters 1 and 2 hold 65.
  State state = staked_state(Generation::v4, {{'1', 30}, {'2', 35}, {'3', 35}});
  state.time = 1700000000;
  const std::uint64_t late = state.time + 1200;
  // A stake of 65 lies exactly between the two rules. "text" therefore means that 65 was enough,
  // and "no quorum" that 67 was demanded.
  const Value votes = numbered_votes({'1', '2'});
  // Only the exact name "ZT-mesh-v5" raises the demand: another case, a longer name with the same
  // start or a later generation does not.
  const struct {
    const char* upgrade;
    const char* expected;
  } rows[] = {{nullptr, "text"}, {"ZT-mesh-v5", "no quorum"}, {"ZT-mesh-v6", "text"}, {"zt-mesh-v5", "text"},
              {"ZT-mesh-v50", "text"}};
  for (const auto& row : rows) {
    // The null row must not reach the Object, so it is turned into an empty Value here.
    const Value action = row.upgrade ? Value(Object{{"upgrade", row.upgrade}}) : Value();
    EXPECT_EQ(outcome(state.certificate("commit", hex_id('b'), votes, 1000000, late, action)), row.expected)
        << (row.upgrade ? row.upgrade : "no upgrade");
  }
}

TEST(Certificate, PoolReadsCachedVotes) {
  // Entries as check_vote leaves them, over signatures that were never valid: the
  // certificate passes only if all 16 checks trust the cache.
  const State state =
      staked_state(Generation::v7, {{'0', 10}, {'1', 10}, {'2', 10}, {'3', 10}, {'4', 10}, {'5', 10}, {'6', 10},
                                    {'7', 10}, {'8', 10}, {'9', 10}, {'a', 10}, {'b', 10}, {'c', 10}, {'d', 10},
                                    {'e', 10}, {'f', 10}});
  Object votes;
  for (const auto& [address, validator] : state.validators) {
    // Round, phase and block must equal those given to certificate below. Otherwise the statements
    // would differ, the entries would not match and "cached" would be checked as a real signature.
    const Result<std::string> statement = state.statement("prepare", hex_id('b'), address, 0);
    ASSERT_TRUE(statement.ok());
    ASSERT_TRUE(state.vote_cache->insert("prepare", address, {validator.key, *statement, "cached"}).ok());
    votes.set(address, "cached");
  }
  EXPECT_EQ(outcome(state.certificate("prepare", hex_id('b'), votes, 0, state.time, Value())), "ok");
}

// Stakes 40 ('c'), 30 ('a'), 30 ('b'): T = 100, threshold 67 in "ZT-mesh-v9".
State compact_state(Generation generation) { return staked_state(generation, {{'a', 30}, {'c', 40}, {'b', 30}}); }

Value signatures(std::initializer_list<char> voters, const char* phase) {
  Object set;
  // Each text names its phase and voter, so a mix-up cannot compare equal. The 100 dots also make
  // it too long for the usual small-string storage inside the object, so its buffer can keep its
  // address through a move.
  for (char digit : voters) set.set(hex_id(digit), std::string(phase) + " of " + digit + std::string(100, '.'));
  return set;
}

// The "batch" key makes this block one whose record is compacted, even though its list is empty.
const Value batch_block = Object{{"action", Object{{"batch", Array{}}}}, {"height", 1}};

Value record(Value block, Value round, Value prepare, Value commit) {
  return Object{{"block", std::move(block)},
                {"round", std::move(round)},
                {"prepare", std::move(prepare)},
                {"commit", std::move(commit)}};
}

TEST(Compact, KeepsTheLargestStakesThatReachTheThreshold) {
  const Value full =
      record(batch_block, 0, signatures({'a', 'b', 'c'}, "prepare"), signatures({'a', 'b', 'c'}, "commit"));
  // Voter 'c' has 40, short of 67, and adding 'a' gives 70, so 'b' is not needed. The tie at 30
  // between 'a' and 'b' goes to 'a', and both vote sets are cut to the same voters.
  const Value expected = record(batch_block, 0, signatures({'a', 'c'}, "prepare"), signatures({'a', 'c'}, "commit"));
  for (Generation generation : {Generation::v9, Generation::v10}) {
    const Result<Value> compacted = compact_state(generation).compact(full);
    ASSERT_TRUE(compacted.ok()) << rules(generation).name << ": " << outcome(compacted);
    EXPECT_EQ(*compacted, expected) << rules(generation).name;
  }
}

TEST(Compact, OutsideBatchThroughputRecordsStayUnchanged) {
  // The rounds and vote sets here are of the wrong type on purpose. Compacting would report them,
  // so an unchanged result shows that the record was passed through without being examined.
  const Value malformed = Object{{"block", batch_block}, {"round", "x"}};
  const Value plain_block = record(Object{{"action", Object{{"upgrade", "ZT-mesh-v10"}}}}, "x", 1, 2);
  const Value no_action = record(Object{{"height", 1}}, "x", 1, 2);
  struct Row {
    Generation generation;
    const Value* record;
  };
  // Each row misses one condition: an earlier generation, an action without a batch, no action,
  // and a record with no "block" member.
  const Row rows[] = {{Generation::v8, &malformed},
                      {Generation::v9, &plain_block},
                      {Generation::v10, &no_action},
                      {Generation::v9, &batch_block}};
  for (const Row& row : rows) {
    const Result<Value> compacted = compact_state(row.generation).compact(*row.record);
    ASSERT_TRUE(compacted.ok()) << rules(row.generation).name << ": " << outcome(compacted);
    EXPECT_EQ(*compacted, *row.record) << rules(row.generation).name;
  }
}

// A real signature text is 72 KB: a record moved in gives up its texts, compacted or not.
TEST(Compact, MovedInRecordsKeepTheirSignatureBuffers) {
  auto text_at = [](const Value& record, const char* set, char voter) {
    return record.find(set)->find(hex_id(voter))->as_string()->data();
  };
  for (Generation generation : {Generation::v9, Generation::v8}) {
    Value full =
        record(batch_block, 0, signatures({'a', 'b', 'c'}, "prepare"), signatures({'a', 'b', 'c'}, "commit"));
    // The addresses are taken from the finished record, so copies made while building it do not
    // matter. Voter 'c' has the largest stake and so stays in the compacted record too.
    const char* prepare = text_at(full, "prepare", 'c');
    const char* commit = text_at(full, "commit", 'c');
    const Result<Value> compacted = compact_state(generation).compact(std::move(full));
    ASSERT_TRUE(compacted.ok()) << rules(generation).name << ": " << outcome(compacted);
    // For const char* EXPECT_EQ compares addresses, not characters, so equal text in a new buffer
    // would fail.
    EXPECT_EQ(text_at(*compacted, "prepare", 'c'), prepare) << rules(generation).name;
    EXPECT_EQ(text_at(*compacted, "commit", 'c'), commit) << rules(generation).name;
  }
}

TEST(Compact, Errors) {
  const Value all_commits = signatures({'a', 'b', 'c'}, "commit");
  struct Row {
    const char* name;
    Value record;
    const char* expected;
  };
  // The kept voters are 'c' and 'a', so a missing prepare matters for 'a' but not for 'b'. Commits
  // from 'a' and 'b' alone reach 60 of the 67 needed. Several rows pass commit texts as the
  // prepare set, which works because compact looks at who voted and does not verify signatures.
  const Row rows[] = {
      {"needed voter without prepare", record(batch_block, 0, signatures({'b', 'c'}, "prepare"), all_commits),
       "missing prepare"},
      {"dropped voter without prepare", record(batch_block, 0, signatures({'a', 'c'}, "prepare"), all_commits), "ok"},
      {"round text", record(batch_block, "0", signatures({'a', 'b', 'c'}, "prepare"), all_commits), "integer"},
      {"round 2^31", record(batch_block, 2147483648u, signatures({'a', 'b', 'c'}, "prepare"), all_commits), "integer"},
      {"round absent", Object{{"block", batch_block}, {"prepare", all_commits}, {"commit", all_commits}}, "integer"},
      {"commit short of quorum", record(batch_block, 0, all_commits, signatures({'a', 'b'}, "commit")), "no quorum"},
      {"commit not an object", record(batch_block, 0, all_commits, Array{}), "no quorum"},
      {"prepare not an object", record(batch_block, 0, Array{}, all_commits), "object"},
  };
  const State state = compact_state(Generation::v9);
  for (const Row& row : rows) EXPECT_EQ(outcome(state.compact(row.record)), row.expected) << row.name;
}

}  // namespace
}  // namespace veloran::protocol
