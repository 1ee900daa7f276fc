/*
 * Checks what the branch engine keeps on disk and what it refuses to take back. Signing writes a
 * reservation to rounds.sqlite; accepted blocks, votes, queued and rebased payments live in the
 * ledger database, and opening an engine replays both. The tests therefore work in pairs of steps:
 * put rows in place, through the engine or with raw SQL, then open a second engine on the same
 * files and compare it or expect one exact refusal word. The populated node is built afresh for
 * each damaged row, so one damage cannot hide another.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "branches/branches.h"
#include "crypto/key.h"
#include "fixture.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "support/keys.h"
#include "support/outcome.h"

namespace veloran::branches {
namespace {

using namespace veloran::branches::testing;
using json::Array;
using json::Object;
using json::Value;
using veloran::testing::hex_id;
using veloran::testing::outcome;

constexpr std::uint64_t s0 = first_slot;

// An hour past start_time. Tests that accept real blocks pass the same start_time + 3600 as
// arrival time, so the engine's clock and the argument agree.
Clock later() { return SimulatedClock(start_time + 3600).clock(); }

// Within a kind, slots may only rise. Each kind has one stored row, which a later signature
// replaces.
TEST(BranchSign, ReservesEachKindApartAndNeverTwice) {
  Store store;
  const protocol::State state = network();
  Branches engine = opened(store, state, 0, later());
  const std::string a = hex_id('a');
  const std::string b = hex_id('b');

  const Result<std::string> first = engine.sign("head", 7, a);
  ASSERT_EQ(outcome(first), "ok");
  // The signature must verify over the statement built from the same kind, slot, tip and signer
  // address, which ties it to all four.
  EXPECT_EQ(outcome(crypto::check_signature(veloran::testing::key_text(0), *first,
                                            engine.choice().statement("head", 7, a, address(0)).value())),
            "ok");
  EXPECT_EQ(outcome(engine.sign("head", 7, b)), "reserved branch slot");
  // Tip a was already signed, but for slot 7. Slot 6 lies below the reservation, so the slot
  // decides and a familiar tip does not help.
  EXPECT_EQ(outcome(engine.sign("head", 6, a)), "reserved branch slot");
  EXPECT_EQ(outcome(engine.sign("block", 7, b)), "ok") << "kinds are reserved apart";
  // Memory keeps just the highest slot of each kind. The tip is found in the table alone.
  EXPECT_EQ(engine.reservations(), (std::map<std::string, std::uint64_t, std::less<>>{{"block", 7}, {"head", 7}}));
  EXPECT_EQ(store.reservations(), (std::vector<Reservation>{{"block", 7, b}, {"head", 7, a}}));

  // After a restart the stored reservations refuse the same slots.
  Branches restarted = opened(store, state, 0, later());
  EXPECT_EQ(restarted.reservations(), engine.reservations());
  EXPECT_EQ(outcome(restarted.sign("head", 7, b)), "reserved branch slot");
  EXPECT_EQ(outcome(restarted.sign("block", 7, a)), "reserved branch slot");
  // Slot 8 is above the reserved 7, so it passes. The head row changes from (7, a) to (8, b) and
  // the block row stays as it was.
  EXPECT_EQ(outcome(restarted.sign("head", 8, b)), "ok");
  EXPECT_EQ(store.reservations(), (std::vector<Reservation>{{"block", 7, b}, {"head", 8, b}}));
}

// A refused call must leave no trace. If it reserved first and checked afterwards, a malformed
// request would use up a slot that the validator could still have signed.
TEST(BranchSign, RefusesBeforeReserving) {
  Store store;
  const protocol::State state = network();
  Branches engine = opened(store, state, 0, later());
  // An engine opens with a key outside the validator set, and signing is where it gets refused. It
  // shares the store, so the table check at the end covers it too.
  Branches outsider = opened(store, state, 50, later());
  struct Row {
    const char* name;
    Branches* engine;
    std::string kind;
    std::uint64_t slot;
    std::string tip;
    const char* expected;
  };
  // Each row breaks one argument and keeps the others valid, so the expected word can come from
  // one check. Identifiers have 128 lower-case hex digits, hence 127 digits and capitals both
  // fail; 2147483648 is one past the largest signed 32-bit value.
  const std::vector<Row> table = {
      {"short tip", &engine, "head", 7, std::string(127, 'a'), "identifier"},
      {"upper-case tip", &engine, "head", 7, std::string(128, 'A'), "identifier"},
      {"slot 0", &engine, "head", 0, hex_id('a'), "branch signer"},
      {"slot 2^31", &engine, "block", 2147483648, hex_id('a'), "branch signer"},
      {"not a validator", &outsider, "head", 7, hex_id('a'), "branch signer"},
      {"other kind", &engine, "vote", 7, hex_id('a'), "branch role"},
  };
  for (const Row& row : table) {
    EXPECT_EQ(outcome(row.engine->sign(row.kind, row.slot, row.tip)), row.expected) << row.name;
  }
  EXPECT_TRUE(store.reservations().empty());
  EXPECT_TRUE(engine.reservations().empty());
}

// Records whether SQLite synced the folder when it deleted a rollback journal, which it
// does only with synchronous=EXTRA: with FULL a power cut right after the commit can
// bring the journal back and roll the reservation back.
struct JournalDeletions {
  // Static because SQLite calls xDelete through a plain function pointer, which cannot carry a
  // JournalDeletions object. At most one instance may therefore be alive at a time.
  static inline sqlite3_vfs* original = nullptr;
  static inline std::vector<std::pair<std::string, int>> seen;  // path, folder synced
  // Notes the call and then passes it on, so files are really deleted and SQLite behaves as usual.
  static int record(sqlite3_vfs* vfs, const char* path, int sync_folder) {
    seen.emplace_back(path, sync_folder);
    return original->xDelete(vfs, path, sync_folder);
  }

  // Copies the default VFS and swaps in one method, so all other file calls go straight to the
  // platform's code. Registering it as the default affects connections opened from then on; those
  // already open keep their VFS.
  JournalDeletions() {
    original = sqlite3_vfs_find(nullptr);
    recording = *original;
    recording.zName = "recording";
    recording.xDelete = &record;
    sqlite3_vfs_register(&recording, 1);
  }
  // SQLite holds a pointer to the recording member, so it must be unregistered before the object
  // goes away. The former default is registered again explicitly, because removing a default
  // leaves the choice of the next one to SQLite.
  ~JournalDeletions() {
    sqlite3_vfs_unregister(&recording);
    sqlite3_vfs_register(original, 1);
    seen.clear();
  }
  sqlite3_vfs recording;
};

TEST(BranchSign, ReservationSyncsTheFolder) {
  Store store;
  const protocol::State state = network();
  // Declared before the engine so that the engine's connection uses the recording VFS, and
  // destroyed after it, since locals go in reverse order.
  JournalDeletions deletions;
  Branches engine = opened(store, state, 0, later());
  // Opening may delete journals as well. Clearing here leaves the deletions made by sign().
  JournalDeletions::seen.clear();
  ASSERT_EQ(outcome(engine.sign("head", 7, hex_id('a'))), "ok");
  const std::string journal = store.rounds_path() + "-journal";
  std::size_t synced = 0;
  for (const auto& [path, sync_folder] : JournalDeletions::seen) {
    // Other databases may delete journals through the same VFS, so the path picks out the one
    // beside rounds.sqlite.
    if (path == journal) {
      EXPECT_EQ(sync_folder, 1);
      ++synced;
    }
  }
  EXPECT_EQ(synced, 1u) << "one commit for the reservation";
}

TEST(BranchOpen, RefusesBadReservationsAndStates) {
  const std::string good_tip = hex_id('a');
  struct Row {
    const char* name;
    std::string setup;  // run on rounds.sqlite before the engine opens
    const char* expected;
  };
  // Declares the columns without any range or kind checks, so SQLite itself takes the bad rows and
  // the refusal has to come from the engine.
  const std::string create =
      "CREATE TABLE branch_reservations(kind TEXT PRIMARY KEY, slot INTEGER NOT NULL, tip TEXT NOT NULL) STRICT;";
  // The limits match those of sign(): slot 0 and 2^31 are out, and a tip needs 128 digits. The
  // last row declares slot as TEXT because a STRICT table with an INTEGER column would turn '5'
  // into the number 5.
  const std::vector<Row> table = {
      {"kind vote", create + "INSERT INTO branch_reservations VALUES('vote',5,'" + good_tip + "')",
       "branch reservation"},
      {"slot 0", create + "INSERT INTO branch_reservations VALUES('head',0,'" + good_tip + "')", "branch reservation"},
      {"slot 2^31", create + "INSERT INTO branch_reservations VALUES('head',2147483648,'" + good_tip + "')",
       "branch reservation"},
      {"tip of 127", create + "INSERT INTO branch_reservations VALUES('head',5,'" + std::string(127, 'a') + "')",
       "identifier"},
      {"slot stored as text",
       "CREATE TABLE branch_reservations(kind TEXT PRIMARY KEY, slot TEXT NOT NULL, tip TEXT NOT NULL) STRICT;"
       "INSERT INTO branch_reservations VALUES('head','5','" +
           good_tip + "')",
       "column type"},
  };
  for (const Row& row : table) {
    Store store;
    ASSERT_TRUE(store.connect(store.rounds_path()).execute(row.setup).ok()) << row.name;
    EXPECT_EQ(outcome(Branches::open(store.dir.path(), store.ledger, network(), veloran::testing::test_key(0),
                                     later())),
              row.expected)
        << row.name;
  }

  Store store;
  protocol::State old = network();
  // The database is in order here and just the state's generation differs, so the refusal comes
  // from the state.
  old.protocol = protocol::Generation::v4;
  EXPECT_EQ(outcome(Branches::open(store.dir.path(), store.ledger, old, veloran::testing::test_key(0), later())),
            "branch version");
  // The ledger still belongs to a working store, so rounds.sqlite is the one thing absent. That
  // must surface as a storage error, distinct from a refusal of bad content.
  veloran::testing::TempDir empty;
  const Result<Branches> missing =
      Branches::open(empty.path(), store.ledger, network(), veloran::testing::test_key(0), later());
  ASSERT_FALSE(missing.ok()) << "rounds.sqlite is never created here";
  EXPECT_TRUE(missing.error().is_storage());
}

// The bound is on the canonical encoding, 196608 bytes inclusive. In the last case 40000
// characters escape to 240000 bytes, 240010 with the frame, although the raw text would have
// fitted.
TEST(BranchAccept, BoundsTheMessage) {
  Store store;
  const protocol::State state = network();
  Branches engine = opened(store, state, 0, later());
  // {"pad":"..."} is 10 bytes around the padding.
  const Value at_bound = Object{{"pad", std::string(196608 - 10, 'x')}};
  const Value over_bound = Object{{"pad", std::string(196609 - 10, 'x')}};
  ASSERT_EQ(canonical(at_bound).size(), 196608u);
  // A message of exactly 196608 bytes gets as far as the field check, which refuses the unknown
  // "pad". One more byte stops at the size check.
  EXPECT_EQ(outcome(engine.accept(store.ledger, at_bound, start_time)), "fields") << "past the bound check";
  EXPECT_EQ(outcome(engine.accept(store.ledger, over_bound, start_time)), "branch size");
  // Two bytes long, yet refused with the size word: anything but an object shares that refusal.
  EXPECT_EQ(outcome(engine.accept(store.ledger, Array{}, start_time)), "branch size");
  EXPECT_EQ(outcome(engine.accept(store.ledger, Value("text"), start_time)), "branch size");
  // Escapes count: 40000 control characters take six bytes each.
  EXPECT_EQ(outcome(engine.accept(store.ledger, Object{{"pad", std::string(40000, '\x01')}}, start_time)),
            "branch size");
}

// Peers may deliver a block more than once, so a repeat must succeed and leave the table with a
// single row.
TEST(BranchAccept, KnownBlockIsAcceptedAgain) {
  Store store;
  const protocol::State state = network();
  Branches engine = opened(store, state, 0, later());
  const Signed block = branch_block(engine.choice(), state, s0 + 1);
  ASSERT_EQ(outcome(engine.accept(store.ledger, block.message, start_time + 3600)), "ok");
  EXPECT_EQ(engine.choice().head(), block.tip);
  ASSERT_EQ(outcome(engine.accept(store.ledger, block.message, start_time + 3600)), "ok");
  sqlite::Statement count = store.ledger.prepare("SELECT count(*) FROM branch_blocks").value();
  ASSERT_TRUE(count.row().ok());
  EXPECT_EQ(count.integer(0).value(), 1);
}

// A node whose tables hold every kind of row: a rebased payment left by a commit from
// outside the tree, then on the new base two branch blocks (the first carrying a
// payment) and a rival, head votes with an equivocation, a queued payment and a pooled
// transfer.
struct Populated {
  // Order matters: the rebased payment needs a commit that orphans its block, and everything after
  // it builds on the state that commit leaves. Failures are reported with EXPECT because gtest's
  // ASSERT macros cannot be used in a constructor.
  Populated() : node(network(), 0, later()) {
    const std::string chain = node.state.chain;
    rebased = transfer(chain, 1, 1);
    accept(branch_block(node.engine->choice(), node.state, s0 + 1, rebased).message);
    // An empty block from outside the tree. With 12-second slots its time is the middle of slot s0
    // + 1. It orphans the branch block just accepted, whose payment moves to the rebase list.
    EXPECT_EQ(outcome(node.commit(proposed_block(node.state, Object{}, (s0 + 1) * 12 + 6))), "ok");
    EXPECT_EQ(node.engine->rebase().size(), 1u);

    const choice::Choice& tree = node.engine->choice();
    // The tree forks at the base: first (s0 + 2) carries second (s0 + 3), while rival (also s0 +
    // 3) sits directly on the base. Two blocks in one slot are still within the limit.
    first = branch_block(tree, node.state, s0 + 2, transfer(chain, 0, 1));
    second = branch_block(tree, first.after, s0 + 3);
    const Signed rival = branch_block(tree, node.state, s0 + 3);
    // The as_const calls give all three pointers the type const Signed*, without which the braced
    // list has no common type. First goes in ahead of second, which builds on it.
    for (const Signed* block : {&std::as_const(first), &std::as_const(second), &rival}) accept(block->message);
    accept(head_vote(tree, 1, s0 + 4, second.tip));
    // Voter 2 names rival and then second for the same slot, which fills its conflict=0 and
    // conflict=1 rows. Its votes then count for nothing, and voter 1's vote makes second the head.
    accept(head_vote(tree, 2, s0 + 4, rival.tip));
    accept(head_vote(tree, 2, s0 + 4, second.tip));
    EXPECT_EQ(tree.head(), second.tip);
    // Nonce 2 of account 0 follows the nonce 1 that just the branch block first carries. The base
    // cannot take it yet, so it waits on the branch and not in the pool.
    queued = transfer(chain, 0, 2);
    EXPECT_EQ(outcome(node.enqueue(queued)), "ok");
    EXPECT_TRUE(node.engine->waiting(tx_of(queued)));
    // Account 3 has nothing on the branch, so its nonce 1 fits the base and goes to the pool. A
    // pool size of 1 also shows that the queued payment stayed out.
    EXPECT_EQ(outcome(node.enqueue(transfer(chain, 3, 1))), "ok");
    EXPECT_EQ(node.pool.size(), 1u);
  }
  void accept(const Value& message) {
    EXPECT_EQ(outcome(node.engine->accept(node.store.ledger, message, node.clock.now())), "ok");
  }
  // Replays the tables into a second engine, using the state after the commit. The node's own
  // engine stays open beside it for comparison.
  Result<Branches> reopen() {
    return Branches::open(node.store.dir.path(), node.store.ledger, node.state, veloran::testing::test_key(0),
                          node.clock);
  }
  // Writes through a separate connection, behind the running engine's back. Its memory keeps the
  // undamaged picture, and the change shows when the tables are next replayed.
  void damage(const std::string& sql, std::initializer_list<sqlite::Param> params = {}) {
    sqlite::Database ledger = node.store.connect(node.store.ledger_path());
    EXPECT_EQ(outcome(ledger.run(sql, params)), "ok") << sql;
  }

  Node node;
  Signed first;
  Signed second;
  Value queued;
  Value rebased;
};

// Replaces one character and keeps the length, always with a different letter: 'A' becomes 'B',
// anything else 'A'. The text stays well-formed JSON when the position is inside a string value.
// The position must lie within the text.
std::string flipped(std::string text, std::size_t at) {
  text[at] = text[at] == 'A' ? 'B' : 'A';
  return text;
}

TEST(BranchReplay, RebuildsEveryTable) {
  Populated stored;
  Branches rebuilt = stored.reopen().value();
  expect_same_engine(*stored.node.engine, rebuilt, "populated");
  // These checks name concrete contents, so the comparison above cannot pass merely because both
  // engines lost the same rows.
  EXPECT_EQ(*rebuilt.rebase().find(payment_of(stored.rebased)), stored.rebased);
  EXPECT_EQ(rebuilt.choice().votes(choice::conflicting).size(), 1u);
  EXPECT_EQ(rebuilt.queue().size(), 1u);
  EXPECT_EQ(rebuilt.tracked().size(), 1u);
}

// Stored rows that no longer fit are refused with the word that names them; none is
// skipped or repaired.
TEST(BranchReplay, RefusesDamagedRows) {
  struct Row {
    const char* name;
    std::function<void(Populated&)> damage;
    const char* expected;
  };
  // Reads the stored bytes of a block. The tip must exist, so call it before the damage that
  // changes the row.
  const auto raw_of = [](Populated& p, const std::string& tip) {
    sqlite::Statement row = p.node.store.ledger.prepare("SELECT raw FROM branch_blocks WHERE tip=?", {tip}).value();
    EXPECT_TRUE(row.row().ok());
    return row.blob(0).value();
  };
  const std::vector<Row> table = {
      {"block row under another tip",
       [](Populated& p) { p.damage("UPDATE branch_blocks SET tip=? WHERE tip=?", {hex_id('a'), p.first.tip}); },
       "branch replay"},
      {"flipped byte in a block",
       [&](Populated& p) {
         const std::string raw = raw_of(p, p.first.tip);
         // The searched text is 9 characters long, so this is the first character of the state
         // value. Changing it changes the block's digest, which no longer matches the tip in the
         // row.
         const std::size_t at = raw.find("\"state\":\"") + 9;
         p.damage("UPDATE branch_blocks SET raw=? WHERE tip=?", {sqlite::Blob{flipped(raw, at)}, p.first.tip});
       },
       "branch replay"},
      {"flipped byte in a signature",
       [&](Populated& p) {
         const std::string raw = raw_of(p, p.first.tip);
         // Takes the last signature in the row. The key text is 13 characters, so the offset lands
         // 4987 characters into the value, which must be longer than that. The tip still matches
         // after this change, so the signature check is what refuses.
         const std::size_t at = raw.rfind("\"signature\":\"") + 5000;
         p.damage("UPDATE branch_blocks SET raw=? WHERE tip=?", {sqlite::Blob{flipped(raw, at)}, p.first.tip});
       },
       "signature"},
      {"block row that is no JSON",
       [](Populated& p) { p.damage("UPDATE branch_blocks SET raw=x'7b7b' WHERE tip=?", {p.first.tip}); },
       "key must be a string at line 1 column 2"},
      {"oversize block row",
       [](Populated& p) {
         // One byte over the message bound. Zero bytes are no JSON either, so the word "oversize"
         // shows that the length is checked before parsing.
         p.damage("UPDATE branch_blocks SET raw=zeroblob(196609) WHERE tip=?", {p.first.tip});
       },
       "oversize"},
      {"conflict row naming the first tip",
       [](Populated& p) {
         // Both rows of voter 2 now name rival, so the second is no longer a conflicting vote.
         p.damage("UPDATE branch_votes SET raw=(SELECT raw FROM branch_votes WHERE voter=? AND conflict=0) "
                  "WHERE voter=? AND conflict=1",
                  {address(2), address(2)});
       },
       "head replay"},
      {"vote row of another voter",
       [](Populated& p) { p.damage("UPDATE branch_votes SET voter=? WHERE voter=?", {hex_id('d'), address(1)}); },
       "head replay"},
      {"conflict row without its first vote",
       [](Populated& p) { p.damage("DELETE FROM branch_votes WHERE voter=? AND conflict=0", {address(2)}); },
       "head replay"},
      {"oversize vote row",
       [](Populated& p) { p.damage("UPDATE branch_votes SET raw=zeroblob(196609) WHERE voter=?", {address(1)}); },
       "oversize"},
      {"rebased payment under another identifier",
       [](Populated& p) { p.damage("UPDATE branch_rebase SET tx=?", {hex_id('b')}); }, "rebased payment"},
      {"rebased payment the base refuses",
       [](Populated& p) {
         // The base has seen no payment from account 1, so nonce 5 leaves a gap. The row gets the
         // matching identifier, so the identifier check passes and the nonce is what fails.
         const Value stale = transfer(p.node.state.chain, 1, 5);
         p.damage("UPDATE branch_rebase SET tx=?,raw=?", {payment_of(stale), sqlite::Blob{canonical(stale)}});
       },
       "nonce"},
      {"queued payment under another identifier",
       [](Populated& p) { p.damage("UPDATE branch_queue SET tx=?", {hex_id('b')}); }, "pending branch"},
      {"queued payment whose parent was pruned",
       [](Populated& p) { p.damage("UPDATE branch_queue SET parent=?", {hex_id('a')}); }, "branch parent"},
      {"queued payment that is no transfer",
       [](Populated& p) {
         // Stored under its own correct digest, so the refusal is for its kind: the queue takes
         // transfers.
         const Value other = Object{{"upgrade", "ZT-mesh-v6"}};
         p.damage("UPDATE branch_queue SET tx=?,raw=?", {digest("tx", other), sqlite::Blob{canonical(other)}});
       },
       "pending branch"},
      {"oversize pool row", [](Populated& p) { p.damage("UPDATE pool SET raw=zeroblob(300001)"); }, "oversize"},
  };
  for (const Row& row : table) {
    Populated stored;
    row.damage(stored);
    EXPECT_EQ(outcome(stored.reopen()), row.expected) << row.name;
  }
}

// Tables made with other column types than the engine's are read as they are, and a
// value of the wrong type stops the start.
TEST(BranchReplay, RefusesColumnsOfTheWrongType) {
  // A STRICT table converts or rejects values that do not fit their column, so a value of the
  // wrong type needs a table declared with that type. One column is wrong in each row.
  const std::vector<std::pair<const char*, std::string>> table = {
      {"block raw as text",
       "CREATE TABLE branch_blocks(tip TEXT PRIMARY KEY, raw TEXT NOT NULL) STRICT;"
       "INSERT INTO branch_blocks VALUES('" + hex_id('a') + "','{}')"},
      {"vote conflict as text",
       "CREATE TABLE branch_votes(voter TEXT, conflict TEXT, raw BLOB NOT NULL, PRIMARY KEY(voter, conflict)) STRICT;"
       "INSERT INTO branch_votes VALUES('" + hex_id('a') + "','0',x'7b7d')"},
      {"queue parent as a blob",
       "CREATE TABLE branch_queue(tx TEXT PRIMARY KEY, parent BLOB NOT NULL, raw BLOB NOT NULL) STRICT;"
       "INSERT INTO branch_queue VALUES('" + hex_id('a') + "',x'00',x'7b7d')"},
      {"rebase raw as an integer",
       "CREATE TABLE branch_rebase(tx TEXT PRIMARY KEY, raw INTEGER NOT NULL) STRICT;"
       "INSERT INTO branch_rebase VALUES('" + hex_id('a') + "',5)"},
  };
  for (const auto& [name, setup] : table) {
    Store store;
    // The table must exist before the engine opens, so that the engine meets this declaration and
    // not its own.
    ASSERT_TRUE(store.ledger.execute(setup).ok()) << name;
    EXPECT_EQ(outcome(Branches::open(store.dir.path(), store.ledger, network(), veloran::testing::test_key(0),
                                     later())),
              "column type")
        << name;
  }
}

}  // namespace
}  // namespace veloran::branches
