/*
 * Tests the journal that keeps an engine's checkpoint in a SQLite file: one row with revision,
 * body and digest, plus a table of bulky objects named by their hashes. Small builders make
 * checkpoints from a numbered pool of blocks and certificates, and helpers on separate connections
 * inspect or damage the file behind the journal's back. A journal learns the stored revision by a
 * read or a write, and each later write must find the file as that journal left it. The tests then
 * cover stale writers, damage, failed steps and killed processes, comparing the payload table with
 * references worked out independently.
 */
#include "consensus/journal/journal.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/crash_point.h"
#include "lib/hash.h"
#include "lib/json/canonical.h"
#include "lib/sqlite.h"
#include "support/outcome.h"
#include "support/temp_dir.h"

namespace veloran::consensus::journal {
namespace {

using json::Object;
using json::Value;
using veloran::testing::hex_id;
using veloran::testing::outcome;
using veloran::testing::TempDir;

// Names for the payload mode argument. When it is on, bulky objects move to the payload table and
// the row keeps their digests; when off, the row holds the whole checkpoint.
constexpr bool on = true;
constexpr bool off = false;

// A small pool of bulky objects: blocks and vote certificates.
Value block(int n) {
  // Both the time and the body depend on n, so each n gives another digest: block(0) has 300 times
  // 'a', block(9) 300 times 'j'. Keep n below 26 to stay within the letters.
  return Object{{"action", Object{}}, {"height", 5}, {"parent", hex_id('e')}, {"time", 1000 + n},
                {"body", std::string(300, static_cast<char>('a' + n))}};
}
// The two signers stay the same and only the signature texts carry n, so two certificates with
// different n have equal keys but different digests.
Value certificate(int n) {
  return Object{{hex_id('a'), "prepare-a" + std::to_string(n)}, {hex_id('b'), "prepare-b" + std::to_string(n)}};
}

// A checkpoint of the shape the engine writes, with nothing bulky.
Object plain_checkpoint(std::uint64_t round = 0) {
  // Empty objects and nulls need no payload row, which is why this checkpoint is stored the same
  // way in both modes.
  return Object{{"chain", hex_id('c')},  {"owner", hex_id('d')},    {"height", 4},       {"parent", hex_id('e')},
                {"round", round},        {"timeouts", Object{}},    {"lock", nullptr},   {"valid", nullptr},
                {"signed", Object{}},    {"proposal", nullptr},     {"recovery", nullptr}, {"presence", Object{}}};
}

// The arguments are pool numbers, not values: proposal(0, 1, 2) carries block(0), certificate(1)
// as its proof and certificate(2) as its timeouts.
Value proposal(int b, int proof, int timeouts) {
  return Object{{"kind", "proposal"},       {"round", 2},   {"block", block(b)},
                {"valid", 1},               {"proof", certificate(proof)}, {"timeouts", certificate(timeouts)},
                {"signature", "signature"}};
}

// The same block in "valid", "proposal" and the signed proposal, plus two certificates.
Value bulky_checkpoint(int b = 0) {
  // Repeats on purpose: block(b) and certificate(1) appear three times, certificate(2) also three
  // times, certificate(3) once. Stored by digest that makes four distinct payloads. Other values
  // of b change only the block, so two such checkpoints share their three certificates.
  Object checkpoint = plain_checkpoint(2);
  checkpoint.set("valid", Object{{"round", 1}, {"block", block(b)}, {"proof", certificate(1)}});
  checkpoint.set("proposal", proposal(b, 1, 2));
  checkpoint.set("signed", Object{{"proposal", proposal(b, 1, 2)}, {"prepare", Object{{"kind", "prepare"}}}});
  checkpoint.set("timeouts", certificate(2));
  checkpoint.set("presence", certificate(3));
  return checkpoint;
}

// The hex form, 128 characters, is what names a payload in its table and in a checkpoint. The
// checkpoint row's own digest is the raw 64 bytes, made by raw_digest; the two must not be mixed
// up.
std::string digest_of(const Value& value) { return sha3_512_hex(canonical(value)); }
std::string raw_digest(std::string_view bytes) {
  const Sha3Digest hash = sha3_512(bytes);
  return std::string(hash.begin(), hash.end());
}

// The caller needs a journal, so there is nothing to return on failure: the failure is reported
// first, then the process stops.
Journal opened(const std::string& path, bool create) {
  Result<Journal> journal = Journal::open(path, create);
  if (!journal.ok()) {
    ADD_FAILURE() << path << ": " << journal.error().message();
    std::abort();
  }
  return std::move(journal).value();
}

// A journal holding `checkpoint` at revision 1.
Journal written(const std::string& path, const Value& checkpoint, bool payload_mode) {
  // The journal comes back open and knowing its own row, so it can write again without reading. A
  // caller that drops the result just leaves the file behind.
  Journal journal = opened(path, true);
  Status stored = journal.write(checkpoint, payload_mode);
  EXPECT_TRUE(stored.ok()) << stored.error().message();
  return journal;
}

// Another connection to the file, as the branch engine or a damaging tool would open it.
sqlite::Database other_connection(const std::string& path) {
  // Goes to SQLite directly, so none of the journal's own checks apply to what is read or changed
  // here.
  Result<sqlite::Database> db = sqlite::Database::open(path, "");
  if (!db.ok()) {
    ADD_FAILURE() << db.error().message();
    std::abort();
  }
  return std::move(db).value();
}

// The assertions end only this function, not the calling test. Parameter types matter: bodies and
// the checkpoint digest are bound as blobs, payload digests as text.
void run_sql(const std::string& path, std::string_view sql, std::initializer_list<sqlite::Param> params = {}) {
  sqlite::Database db = other_connection(path);
  Result<sqlite::Statement> statement = db.prepare(sql, params);
  ASSERT_TRUE(statement.ok()) << sql << ": " << statement.error().message();
  Status done = statement->run();
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message();
}

// Replaces the stored body; `digest` empty means: the SHA3-512 of the new body.
void store_body(const std::string& path, std::string_view body, std::string digest = "") {
  // A digest given by the caller is stored even when it doesn't fit the body; that is how a
  // checksum mismatch is made. The revision is left alone, so a journal that is still open sees
  // its own number with another body.
  if (digest.empty()) digest = raw_digest(body);
  run_sql(path, "UPDATE checkpoint SET body=?,digest=?", {sqlite::Blob{body}, sqlite::Blob{digest}});
}

struct StoredRow {
  std::int64_t revision;
  std::string body;
  std::string digest;
};
StoredRow stored_row(const std::string& path) {
  sqlite::Database db = other_connection(path);
  // There is no WHERE clause because the table is expected to hold a single row.
  Result<sqlite::Statement> read = db.prepare("SELECT revision,body,digest FROM checkpoint");
  EXPECT_TRUE(read.ok() && read->row().ok());
  return {*read->integer(0), *read->blob(1), *read->blob(2)};
}

// Digests in the payload table; empty when the table does not exist.
std::set<std::string> payload_rows(const std::string& path) {
  sqlite::Database db = other_connection(path);
  std::set<std::string> digests;
  Result<sqlite::Statement> list = db.prepare("SELECT digest FROM payloads");
  // A failed prepare is taken to mean that there is no table. A test that must tell a missing
  // table from an empty one asks payload_table_exists.
  if (!list.ok()) return digests;
  while (*list->step()) digests.insert(*list->text(0));
  return digests;
}

bool payload_table_exists(const std::string& path) {
  sqlite::Database db = other_connection(path);
  // A count gives one row whether the table exists or not, so the row check can't fail merely
  // because the answer is 0.
  Result<sqlite::Statement> query = db.prepare("SELECT count(*) FROM sqlite_schema WHERE name='payloads'");
  EXPECT_TRUE(query.ok() && query->row().ok());
  return *query->integer(0) == 1;
}

// The digests a checkpoint's payload-mode form references.
std::set<std::string> referenced_by(const Value& checkpoint) {
  // Works the references out from the checkpoint alone, without the journal's code, so the tests
  // compare two independent answers. A set is enough: an object used in several places is one
  // payload.
  std::set<std::string> digests;
  auto take = [&](const Value* value) {
    // Nulls and empty objects are skipped, since they stay in the row as they are. A certificate
    // {} therefore adds no expected payload.
    if (value != nullptr && value->is_object() && !value->as_object()->empty()) digests.insert(digest_of(*value));
  };
  auto take_packet = [&](const Value* packet) {
    if (packet == nullptr) return;
    for (const char* member : {"block", "proof", "timeouts"}) take(packet->find(member));
  };
  take_packet(checkpoint.find("valid"));
  take_packet(checkpoint.find("proposal"));
  take(checkpoint.find("timeouts"));
  take(checkpoint.find("presence"));
  // Of the signed slots only the proposal carries bulky members; a prepare stays in the row whole.
  if (const Value* slots = checkpoint.find("signed")) take_packet(slots->find("proposal"));
  return digests;
}

TEST(JournalOpen, CreatesOnlyNewFilesAndOpensOnlyRegularOnes) {
  TempDir dir;
  const std::string existing = dir.file("rounds.sqlite");
  written(existing, plain_checkpoint(), off);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  // The link points to a working journal, so a refusal can only come from its being a link, not
  // from what it leads to.
  ASSERT_EQ(::symlink(existing.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, so these rows also show that open
  // comes back instead of hanging.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

  struct Row {
    std::string path;
    bool create;
    std::string expected;  // a journal word, or "storage" for the system's or SQLite's error
  };
  // The kind of file is judged before the create flag: folder, link and FIFO give the same word
  // with create on or off where both are tried. The dangling link is refused too, rather than
  // creating the file it names. Only plain cases, a taken name or a missing file, reach the
  // storage error.
  const Row rows[] = {
      {existing, true, "storage"},          {dir.file("missing"), false, "storage"},
      {dir.file("folder"), true, "journal file"}, {dir.file("folder"), false, "journal file"},
      {dir.file("link"), true, "journal file"},   {dir.file("link"), false, "journal file"},
      {dir.file("dangling"), true, "journal file"}, {dir.file("fifo"), true, "journal file"},
      {dir.file("fifo"), false, "journal file"},
  };
  for (const Row& row : rows) {
    Result<Journal> journal = Journal::open(row.path, row.create);
    ASSERT_FALSE(journal.ok()) << row.path << " create=" << row.create;
    if (row.expected == "storage") {
      EXPECT_TRUE(journal.error().is_storage()) << row.path << ": " << journal.error().message();
    } else {
      EXPECT_EQ(journal.error().reason(), row.expected) << row.path << " create=" << row.create;
    }
  }
  EXPECT_EQ(stored_row(existing).revision, 1) << "a refused create must leave the file alone";
}

TEST(JournalWrite, RevisionCountsEveryWriteOfTheSameBody) {
  TempDir dir;
  const std::string path = dir.file("rounds.sqlite");
  Journal journal = written(path, plain_checkpoint(), off);
  EXPECT_EQ(journal.revision(), 1);
  const StoredRow first = stored_row(path);
  EXPECT_EQ(first.revision, 1);
  EXPECT_EQ(first.body, canonical(plain_checkpoint()));
  EXPECT_EQ(first.digest, raw_digest(first.body));

  // Writing an equal body still moves the revision from 1 to 2. Without that, two writers storing
  // the same checkpoint could not tell that the other had written.
  ASSERT_TRUE(journal.write(plain_checkpoint(), off).ok());
  const StoredRow second = stored_row(path);
  EXPECT_EQ(second.revision, 2);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(second.digest, first.digest);

  Journal reopened = opened(path, false);
  // Opening reads nothing into the journal: the revision is 0 until the read below takes over the
  // stored 2.
  EXPECT_EQ(reopened.revision(), 0);
  EXPECT_EQ(*reopened.read(off), Value(plain_checkpoint()));
  EXPECT_EQ(reopened.revision(), 2);
}

TEST(JournalWrite, OfTwoWritersOfOneRevisionTheSecondIsStale) {
  TempDir dir;
  const std::string path = dir.file("rounds.sqlite");
  Journal setup = written(path, plain_checkpoint(0), off);
  // One write by the helper and four here bring the file to revision 5.
  for (std::uint64_t round = 1; round < 5; ++round) ASSERT_TRUE(setup.write(plain_checkpoint(round), off).ok());

  Journal first = opened(path, false);
  Journal second = opened(path, false);
  // Both journals must read before either writes, so that both hold revision 5. The first then
  // moves the file to 6, and the second, still at 5, has to be refused even though its checkpoint
  // is valid.
  ASSERT_TRUE(first.read(off).ok());
  ASSERT_TRUE(second.read(off).ok());
  ASSERT_EQ(second.revision(), 5);
  ASSERT_TRUE(first.write(plain_checkpoint(10), off).ok());
  EXPECT_EQ(outcome(second.write(plain_checkpoint(20), off)), "stale signer");
  EXPECT_EQ(stored_row(path).revision, 6);
  EXPECT_EQ(*opened(path, false).read(off), Value(plain_checkpoint(10)));
  EXPECT_EQ(second.revision(), 5) << "a refused write changes nothing of the journal";
}

TEST(JournalWrite, ForeignCommitsToOtherTablesAreTolerated) {
  TempDir dir;
  const std::string path = dir.file("rounds.sqlite");
  Journal journal = written(path, bulky_checkpoint(), on);
  // The first write follows a change of the schema, the second a plain insert. A check that
  // refused on just any outside commit would fail here; the journal has to look at its own tables
  // only.
  run_sql(path, "CREATE TABLE branch_reservations(slot INTEGER PRIMARY KEY) STRICT");
  run_sql(path, "INSERT INTO branch_reservations VALUES(7)");
  EXPECT_EQ(outcome(journal.write(bulky_checkpoint(1), on)), "ok");
  run_sql(path, "INSERT INTO branch_reservations VALUES(8)");
  EXPECT_EQ(outcome(journal.write(bulky_checkpoint(2), on)), "ok");
  EXPECT_EQ(*opened(path, false).read(on), bulky_checkpoint(2));
}

TEST(JournalRead, StorageMemberFollowsThePayloadMode) {
  TempDir dir;
  const std::string plain = dir.file("plain.sqlite");
  const std::string bulky = dir.file("bulky.sqlite");
  written(plain, plain_checkpoint(), off);
  written(bulky, bulky_checkpoint(), on);
  // The stored form decides, not the mode of the reader alone: a row without the storage mark
  // reads in payload mode, while a marked row is refused when the mode is off.
  EXPECT_EQ(*opened(plain, false).read(on), Value(plain_checkpoint())) << "no storage member: returned as stored";
  EXPECT_EQ(outcome(opened(bulky, false).read(off)), "journal format");
  EXPECT_EQ(*opened(bulky, false).read(on), bulky_checkpoint());
}

TEST(JournalWrite, NothingBulkyMeansNoReferencesAndNoPayloadTable) {
  TempDir dir;
  const std::string path = dir.file("rounds.sqlite");
  written(path, plain_checkpoint(), on);
  // Payload mode alone doesn't add the storage mark: with nothing moved out, the body is the plain
  // canonical form.
  EXPECT_EQ(stored_row(path).body, canonical(plain_checkpoint()));
  EXPECT_FALSE(payload_table_exists(path));
}

TEST(JournalWrite, PayloadsAreStoredOnceAndLeaveWithTheLastReference) {
  TempDir dir;
  const std::string path = dir.file("rounds.sqlite");
  Journal journal = written(path, bulky_checkpoint(0), on);
  // One block in three places, three certificates: four rows.
  const std::set<std::string> first = referenced_by(bulky_checkpoint(0));
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(payload_rows(path), first);
  const StoredRow row = stored_row(path);
  // The first check finds the format mark, the second looks for a member that only a block has, so
  // an inlined block would show up.
  EXPECT_NE(row.body.find("\"storage\":\"payloads-v9\""), std::string::npos);
  EXPECT_EQ(row.body.find("\"body\":"), std::string::npos) << "the block itself is not in the row";

  // The next height: a fresh checkpoint referencing nothing, then a new block.
  ASSERT_TRUE(journal.write(plain_checkpoint(), on).ok());
  EXPECT_TRUE(payload_rows(path).empty());
  // This checkpoint uses certificates 1, 2 and 3 again, which the write before removed. The
  // journal must have forgotten them as stored; otherwise the new row would name payloads that are
  // gone.
  ASSERT_TRUE(journal.write(bulky_checkpoint(3), on).ok());
  EXPECT_EQ(payload_rows(path), referenced_by(bulky_checkpoint(3)));
  EXPECT_EQ(*opened(path, false).read(on), bulky_checkpoint(3));
}

// A form worked out ahead stores exactly what the write would have made itself; one for
// an object the checkpoint does not reference changes nothing.
TEST(JournalWrite, AForeseenPayloadIsStoredAsItsOwnForm) {
  const struct {
    const char* name;
    Value foreseen;
  } rows[] = {{"the block referenced", block(0)}, {"another block", block(5)}};
  TempDir plain_dir;
  const std::string plain = plain_dir.file("rounds.sqlite");
  // The yardstick file, written without any foreseen form. Its revision is 1 and the tested file
  // ends at 2, so only the bodies are compared.
  written(plain, bulky_checkpoint(0), on);
  for (const auto& row : rows) {
    TempDir dir;
    const std::string path = dir.file("rounds.sqlite");
    Journal journal = written(path, plain_checkpoint(), on);
    // The form has to be announced before the write that may use it. In the second row block(5) is
    // announced but not referenced, so it must not appear in the payload table.
    journal.foresee(std::make_shared<const Value>(row.foreseen), stored_form(row.foreseen));
    ASSERT_TRUE(journal.write(bulky_checkpoint(0), on).ok()) << row.name;
    EXPECT_EQ(payload_rows(path), referenced_by(bulky_checkpoint(0))) << row.name;
    EXPECT_EQ(stored_row(path).body, stored_row(plain).body) << row.name;
    EXPECT_EQ(*opened(path, false).read(on), bulky_checkpoint(0)) << row.name;
  }
}

// Random checkpoints over a small pool: every read gives back what was written and the
// payload table holds exactly the distinct objects the last checkpoint references.
TEST(JournalModel, ReadsGiveBackWhatWasWritten) {
  for (const bool payload_mode : {off, on}) {
    TempDir dir;
    const std::string path = dir.file("rounds.sqlite");
    // Fixed seeds, one for each mode, repeat the same checkpoints on each run, so a failing step
    // can be run again.
    const unsigned seed = payload_mode ? 11 : 7;
    std::mt19937_64 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
    // One time in three the certificate is empty, otherwise it is one of four. With three blocks
    // there are at most seven distinct payloads, so the same objects often leave the table and
    // come back, which is where the bookkeeping is hardest.
    auto maybe_certificate = [&]() -> Value { return pick(3) == 0 ? Value(Object{}) : certificate(pick(4)); };
    auto maybe_packet = [&]() -> Value {
      switch (pick(3)) {
        case 0:
          return nullptr;
        case 1:
          return Object{{"round", pick(5)}, {"block", block(pick(3))}, {"proof", maybe_certificate()}};
        default:
          return Object{{"kind", "proposal"}, {"round", pick(5)}, {"block", block(pick(3))},
                        {"valid", -1},        {"proof", maybe_certificate()}, {"timeouts", maybe_certificate()},
                        {"signature", "s"}};
      }
    };
    Journal journal = opened(path, true);
    for (int step = 0; step < 40; ++step) {
      Object checkpoint = plain_checkpoint(static_cast<std::uint64_t>(step));
      checkpoint.set("valid", maybe_packet());
      checkpoint.set("proposal", maybe_packet());
      checkpoint.set("timeouts", maybe_certificate());
      checkpoint.set("presence", maybe_certificate());
      Object slots;
      // The slot may be absent, or present and null, since a packet can be null; both must survive
      // the round trip.
      if (pick(2) == 0) slots.set("proposal", maybe_packet());
      if (pick(2) == 0) slots.set("prepare", Object{{"kind", "prepare"}, {"value", hex_id('f')}});
      checkpoint.set("signed", std::move(slots));
      const Value written_checkpoint(std::move(checkpoint));

      Status stored = journal.write(written_checkpoint, payload_mode);
      ASSERT_TRUE(stored.ok()) << "seed " << seed << " step " << step << ": " << stored.error().message();
      // A new journal for each step has no memory of earlier payloads, so the read rests on the
      // file alone.
      Journal reader = opened(path, false);
      Result<Value> read = reader.read(payload_mode);
      ASSERT_TRUE(read.ok()) << "seed " << seed << " step " << step << ": " << read.error().message();
      EXPECT_EQ(*read, written_checkpoint) << "seed " << seed << " step " << step;
      // The first write, at step 0, makes revision 1.
      EXPECT_EQ(reader.revision(), step + 1);
      const std::set<std::string> expected = payload_mode ? referenced_by(written_checkpoint) : std::set<std::string>{};
      EXPECT_EQ(payload_rows(path), expected) << "seed " << seed << " step " << step;
      EXPECT_EQ(*journal.read(payload_mode), written_checkpoint) << "the writer reads its own row back";
    }
  }
}

// Damage made through SQLite, digests recomputed where the damage should get past the
// checksum; each row names the word it must produce. `write` rows damage the file
// between two writes of one journal, the others are read by a restarted journal.
TEST(JournalCorruption, EveryDamageHasItsWord) {
  struct Row {
    const char* name;
    bool write;
    std::function<void(const std::string& path)> damage;
    const char* expected;
  };
  // This body holds its objects inline and has no storage mark, so it differs from the stored one
  // while still being a valid encoding.
  const std::string bulky = canonical(bulky_checkpoint());
  // Adds the storage mark, so that the reader treats the bulky members as references to payloads
  // rather than as plain values.
  auto with = [](Object checkpoint, const char* key, Value value) {
    checkpoint.set(key, std::move(value));
    checkpoint.set("storage", "payloads-v9");
    return canonical(checkpoint);
  };
  const std::string block_digest = digest_of(block(0));
  const Row rows[] = {
      {"revision 0", false, [](const std::string& p) { run_sql(p, "UPDATE checkpoint SET revision=0"); }, "journal checksum"},
      {"body changed by one byte", false,
       [&](const std::string& p) {
         std::string body = bulky;
         // The text searched for is nine characters long and its digit sits at offset 8. Turning 2
         // into 3 keeps valid JSON of the same length, so only the digest of the old body can give
         // the change away.
         body[body.find("\"round\":2") + 8] = '3';
         store_body(p, body, raw_digest(bulky));
       },
       "journal checksum"},
      {"short digest", false, [&](const std::string& p) { store_body(p, bulky, raw_digest(bulky).substr(1)); },
       "journal checksum"},
      {"spaces, digest recomputed", false, [&](const std::string& p) { store_body(p, " " + bulky); },
       "journal encoding"},
      {"not an object", false, [](const std::string& p) { store_body(p, "[1,2]"); }, "journal encoding"},
      {"unknown storage", false,
       [](const std::string& p) {
         // Differs from the accepted mark in the last digit only, and its digest is right, so the
         // refusal comes from the format check.
         Object checkpoint = plain_checkpoint();
         checkpoint.set("storage", "payloads-v8");
         store_body(p, canonical(checkpoint));
       },
       "journal format"},
      {"slots not an object", false, [&](const std::string& p) { store_body(p, with(plain_checkpoint(), "signed", 5)); },
       "journal slots"},
      {"packet not an object", false, [&](const std::string& p) { store_body(p, with(plain_checkpoint(), "valid", 3)); },
       "journal packet"},
      {"reference not a string", false,
       [&](const std::string& p) { store_body(p, with(plain_checkpoint(), "timeouts", 7)); }, "journal reference"},
      {"reference not an identifier", false,
       [&](const std::string& p) { store_body(p, with(plain_checkpoint(), "presence", hex_id('A'))); }, "identifier"},
      {"payload does not hash to its reference", false,
       [&](const std::string& p) { run_sql(p, "UPDATE payloads SET body=? WHERE digest=?", {sqlite::Blob{canonical(block(9))}, block_digest}); },
       "journal payload"},
      {"payload not canonical", false,
       [&](const std::string& p) {
         const std::string spaced = " " + canonical(block(5));
         // The digest is taken over the spaced bytes, so the payload does match its reference and
         // only the check for canonical form can refuse it.
         const std::string digest = sha3_512_hex(spaced);
         run_sql(p, "INSERT INTO payloads VALUES(?,?)", {digest, sqlite::Blob{spaced}});
         store_body(p, with(plain_checkpoint(), "presence", digest));
       },
       "journal payload"},
      {"payload missing", false, [&](const std::string& p) { run_sql(p, "DELETE FROM payloads WHERE digest=?", {block_digest}); },
       "no rows"},
      {"revision moved on", true, [](const std::string& p) { run_sql(p, "UPDATE checkpoint SET revision=revision+1"); },
       "stale signer"},
      {"body and digest replaced", true, [&](const std::string& p) { store_body(p, canonical(plain_checkpoint())); },
       "journal changed"},
      {"body changed under its digest", true,
       [&](const std::string& p) { store_body(p, canonical(plain_checkpoint()), raw_digest(bulky)); }, "journal changed"},
      {"spaces, digest recomputed, between writes", true, [&](const std::string& p) { store_body(p, " " + bulky); },
       "journal changed"},
      {"known payload changed", true,
       [&](const std::string& p) { run_sql(p, "UPDATE payloads SET body=? WHERE digest=?", {sqlite::Blob{"{}"}, block_digest}); },
       "journal payload changed"},
      {"known payload gone", true, [&](const std::string& p) { run_sql(p, "DELETE FROM payloads WHERE digest=?", {block_digest}); },
       "no rows"},
      {"stray payload", true,
       [&](const std::string& p) { run_sql(p, "INSERT INTO payloads VALUES(?,?)", {hex_id('9'), sqlite::Blob{"{}"}}); },
       "journal payloads"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const std::string path = dir.file("rounds.sqlite");
    // Kept open during the damage: the write rows need a journal that remembers the row and
    // payloads it stored.
    Journal journal = written(path, bulky_checkpoint(), on);
    row.damage(path);
    // Taken after the damage, because a refused write must leave even a damaged row as it found
    // it, not put the old one back.
    const StoredRow damaged = stored_row(path);
    if (row.write) {
      // Only the block differs from the first checkpoint, so this write has to deal with payloads
      // it already knows as well as a new one.
      Status second = journal.write(bulky_checkpoint(1), on);
      EXPECT_EQ(outcome(second), row.expected) << row.name;
      EXPECT_EQ(stored_row(path).body, damaged.body) << row.name << ": a failed write leaves the row";
    } else {
      // A new journal has nothing to compare with, so the damage must be found from the file's own
      // digests, encoding and references.
      Journal restarted = opened(path, false);
      Result<Value> read = restarted.read(on);
      EXPECT_EQ(outcome(read), row.expected) << row.name;
      EXPECT_EQ(restarted.revision(), 0) << row.name << ": a failed read adopts nothing";
    }
  }
}

TEST(JournalCorruption, WriteRefusesWhatCannotBeStored) {
  TempDir dir;
  const std::string path = dir.file("rounds.sqlite");
  Journal journal = written(path, bulky_checkpoint(), on);
  // Unlike the helper of the test above, this one adds no storage mark: these are checkpoints as
  // an engine would hand them over.
  auto with = [](const char* key, Value value) {
    Object checkpoint = plain_checkpoint();
    checkpoint.set(key, std::move(value));
    return Value(std::move(checkpoint));
  };
  struct Row {
    Value checkpoint;
    const char* expected;
  };
  // A write expects objects where a read expects digests: the number in "timeouts" is an invalid
  // payload here but a bad reference when read. A packet is refused for its own type first and for
  // the type of its members after that.
  const Row rows[] = {
      {Value(json::Array{}), "journal checkpoint"},
      {with("signed", 1), "journal slots"},
      {with("valid", "text"), "journal packet"},
      {with("signed", Object{{"proposal", 2}}), "journal packet"},
      {with("timeouts", 1), "invalid payload"},
      {with("valid", Object{{"block", "text"}}), "invalid payload"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(journal.write(row.checkpoint, on)), row.expected) << canonical(row.checkpoint);
  }
  // One check after all the refusals is enough, since any write that got through would have raised
  // the revision for good.
  EXPECT_EQ(journal.revision(), 1);
  EXPECT_EQ(stored_row(path).revision, 1);
  EXPECT_EQ(outcome(journal.write(bulky_checkpoint(2), on)), "ok") << "refusals left the journal usable";
}

// A read that fails must not keep the payloads it resolved on the way as known: the
// next write would then look for rows that are not the journal's.
TEST(JournalRead, FailedReadKeepsTheKnownPayloads) {
  TempDir dir;
  const std::string path = dir.file("rounds.sqlite");
  Journal journal = written(path, bulky_checkpoint(), on);
  const StoredRow good = stored_row(path);

  // "presence" resolves to a row another connection added; "valid", later in key
  // order, names a missing one and fails the read.
  const std::string stray = canonical(block(7));
  // The stray payload is well formed and hashes to its name, so the read accepts it before failing
  // on the missing one.
  run_sql(path, "INSERT INTO payloads VALUES(?,?)", {sha3_512_hex(stray), sqlite::Blob{stray}});
  Object broken = plain_checkpoint();
  broken.set("presence", sha3_512_hex(stray));
  broken.set("valid", Object{{"round", 1}, {"block", hex_id('7')}});
  broken.set("storage", "payloads-v9");
  store_body(path, canonical(broken));
  EXPECT_EQ(outcome(journal.read(on)), "no rows");

  // Puts the file back exactly as revision 1 left it: store_body doesn't touch the revision, and
  // the stray row is deleted. If the failed read had kept the stray as known, the write below
  // would look for it and fail.
  store_body(path, good.body, good.digest);
  run_sql(path, "DELETE FROM payloads WHERE digest=?", {sha3_512_hex(stray)});
  EXPECT_EQ(outcome(journal.write(bulky_checkpoint(1), on)), "ok");
  EXPECT_EQ(*opened(path, false).read(on), bulky_checkpoint(1));
}

TEST(JournalCrash, FailedStepLeavesTheLastWrite) {
  // The three points lie inside one write, so the checks below hold the row, the payload table and
  // the journal's memory to the same rule wherever the write stops.
  for (const char* point : {"journal.row", "journal.payloads", "journal.commit"}) {
    TempDir dir;
    const std::string path = dir.file("rounds.sqlite");
    Journal journal = written(path, bulky_checkpoint(0), on);
    crash_points::fail_at(point);
    Status failed = journal.write(bulky_checkpoint(1), on);
    EXPECT_EQ(outcome(failed), std::string("crash point ") + point);
    EXPECT_EQ(crash_points::hits(point), 1u) << point;
    // Disarmed before the retry below, which passes the same point again.
    crash_points::reset();

    EXPECT_EQ(stored_row(path).revision, 1) << point;
    // Covers both directions: block(1) must not have been added, and block(0) must not have been
    // removed.
    EXPECT_EQ(payload_rows(path), referenced_by(bulky_checkpoint(0))) << point;
    EXPECT_EQ(*opened(path, false).read(on), bulky_checkpoint(0)) << point;
    EXPECT_EQ(journal.revision(), 1) << point;
    EXPECT_EQ(outcome(journal.write(bulky_checkpoint(1), on)), "ok") << point << ": the journal is unchanged";
    EXPECT_EQ(*opened(path, false).read(on), bulky_checkpoint(1)) << point;
  }
}

TEST(JournalCrash, FailedCreationLeavesNoUsableJournal) {
  for (const char* point : {"journal.create", "journal.schema"}) {
    TempDir dir;
    const std::string path = dir.file("rounds.sqlite");
    crash_points::fail_at(point);
    EXPECT_EQ(outcome(Journal::open(path, true)), std::string("crash point ") + point);
    crash_points::reset();
    // The failed creation leaves its file behind, and create refuses an existing file. Opening
    // without create then works, but the read finds no checkpoint, so a half-made journal is never
    // taken for an empty one.
    Result<Journal> again = Journal::open(path, true);
    ASSERT_FALSE(again.ok()) << point << ": the file stays taken";
    Journal restarted = opened(path, false);
    Result<Value> read = restarted.read(off);
    ASSERT_FALSE(read.ok()) << point;
    EXPECT_TRUE(read.error().is_storage()) << point;
  }
}

// A writer killed at random moments leaves a journal that reads and verifies, whose
// revision is at least the last one the writer saw committed and never goes down.
TEST(JournalCrash, KilledWriterLeavesAVerifiedJournal) {
  TempDir dir;
  const std::string path = dir.file("rounds.sqlite");
  // The returned journal is closed at the end of this statement, before any fork: a SQLite
  // connection must not be carried into a child process, so each child opens its own.
  written(path, bulky_checkpoint(0), on);
  // A new seed for each run varies the moments of the kills. It is printed on failure, but repeats
  // only the delays, not the exact step that a kill hits.
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::mt19937_64 random(seed);
  std::int64_t last_revision = 1;
  for (int kill = 0; kill < 24; ++kill) {
    int pipe_fds[2];
    // Carries the revisions out of the child, so that they survive its death independently of the
    // journal file. Eight bytes are written to a pipe in one piece, so the parent reads whole
    // numbers.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      Result<Journal> journal = Journal::open(path, false);
      // The child leaves through _exit, which skips the test framework's and the parent's exit
      // handlers. The codes 3, 4 and 5 tell a failed start, a failed write and a failed report
      // apart.
      if (!journal.ok() || !journal->read(on).ok()) _exit(3);
      for (int step = 1;; ++step) {
        // The block cycles through numbers 0 to 4, so successive writes replace a payload and
        // kills can land between its coming and going.
        if (!journal->write(bulky_checkpoint(step % 5), on).ok()) _exit(4);
        const std::int64_t revision = journal->revision();
        // Reported only after the write has returned, so a number in the pipe stands for a
        // finished commit. A kill between the two leaves the file one revision ahead, which is why
        // the parent asks for at least the reported revision and not for equality.
        if (::write(pipe_fds[1], &revision, sizeof revision) != sizeof revision) _exit(5);
      }
    }
    ::close(pipe_fds[1]);
    // Between 2 and just under 42 milliseconds, so some kills may come while the child is still
    // opening the journal and others after many writes.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 40000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "seed " << seed << ": the writer stopped by itself, status " << status;
    // Starts from the revision before this child, for the case that it was killed before it could
    // report a write.
    std::int64_t acknowledged = last_revision;
    // Ends when the pipe is empty and no write end is open. The parent has closed its own copy
    // above; with that one still open, the last read would wait forever. The last number read is
    // the highest, as the child reports in order.
    for (std::int64_t revision = 0; ::read(pipe_fds[0], &revision, sizeof revision) == sizeof revision;) {
      acknowledged = revision;
    }
    ::close(pipe_fds[0]);

    Journal restarted = opened(path, false);
    Result<Value> read = restarted.read(on);
    ASSERT_TRUE(read.ok()) << "seed " << seed << " kill " << kill << ": " << read.error().message();
    EXPECT_GE(restarted.revision(), acknowledged) << "seed " << seed << " kill " << kill;
    EXPECT_GE(restarted.revision(), last_revision) << "seed " << seed << " kill " << kill;
    // Compares the payload table with what the surviving checkpoint references, so a kill may
    // leave neither an orphaned payload nor a missing one.
    EXPECT_EQ(payload_rows(path), referenced_by(*read)) << "seed " << seed << " kill " << kill;
    last_revision = restarted.revision();
  }
}

}  // namespace
}  // namespace veloran::consensus::journal
