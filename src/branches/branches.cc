/*
 * Runs the branch engine over two databases: slot reservations live in the round journal's file,
 * while blocks, votes and pending transfers live in the ledger. sign stores a reservation before
 * it makes a signature, so a restart cannot lead to a second signature for a slot. accept hands a
 * block or vote to `choice_` and selects again only if something changed. open rebuilds the state
 * in memory by replaying the stored rows, and a row that no longer checks out fails the whole
 * open.
 */
#include "branches/branches.h"

#include "crypto/address.h"
#include "lib/crash_point.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/message.h"
#include "protocol/values.h"

namespace veloran::branches {

namespace {

// The stored texts; each line break is followed by twelve spaces, and by sixteen in the
// reservation upsert.
constexpr std::string_view rounds_batch =
    "PRAGMA trusted_schema=OFF; PRAGMA synchronous=FULL;\n"
    "            CREATE TABLE IF NOT EXISTS branch_reservations(\n"
    "            kind TEXT PRIMARY KEY, slot INTEGER NOT NULL, tip TEXT NOT NULL) STRICT;";
// The key (voter, conflict) lets a voter's latest vote and a conflicting one stand side by side.
constexpr std::string_view ledger_batch =
    "CREATE TABLE IF NOT EXISTS branch_blocks(\n"
    "            tip TEXT PRIMARY KEY, raw BLOB NOT NULL) STRICT;\n"
    "            CREATE TABLE IF NOT EXISTS branch_votes(\n"
    "            voter TEXT, conflict INTEGER, raw BLOB NOT NULL, PRIMARY KEY(voter, conflict)) STRICT;\n"
    "            CREATE TABLE IF NOT EXISTS branch_queue(\n"
    "            tx TEXT PRIMARY KEY, parent TEXT NOT NULL, raw BLOB NOT NULL) STRICT;\n"
    "            CREATE TABLE IF NOT EXISTS branch_rebase(\n"
    "            tx TEXT PRIMARY KEY, raw BLOB NOT NULL) STRICT;";
constexpr std::string_view reservations_read = "SELECT kind,slot,tip FROM branch_reservations";
// The WHERE clause makes slots only rise: with 8 stored, 7 or 8 changes no row and 9 updates it.
// sign tells the cases apart by the change count.
constexpr std::string_view reservation_upsert =
    "INSERT INTO branch_reservations VALUES(?,?,?)\n"
    "                ON CONFLICT(kind) DO UPDATE SET slot=excluded.slot,tip=excluded.tip\n"
    "                WHERE branch_reservations.slot < excluded.slot";
constexpr std::string_view blocks_read = "SELECT tip,raw FROM branch_blocks ORDER BY rowid";
constexpr std::string_view votes_read = "SELECT voter,conflict,raw FROM branch_votes ORDER BY conflict";
// The order matters here: replay applies these transfers one on top of the other.
constexpr std::string_view rebase_read = "SELECT tx,raw FROM branch_rebase ORDER BY rowid";
constexpr std::string_view queue_read = "SELECT tx,parent,raw FROM branch_queue ORDER BY rowid";
// The batch above does not create this table, so it must exist in the ledger before open is
// called.
constexpr std::string_view pool_read = "SELECT tx,raw FROM pool ORDER BY rowid";

// The pool's own bound on an operation.
constexpr std::size_t operation_limit = 300000;

using protocol::member_or_null;

// One bad row fails the whole read, since a skipped reservation would hide a slot already used.
// The tip is checked but not kept.
Result<std::map<std::string, std::uint64_t, std::less<>>> read_reservations(sqlite::Database& rounds) {
  std::map<std::string, std::uint64_t, std::less<>> reservations;
  VL_ASSIGN(sqlite::Statement rows, rounds.prepare(reservations_read));
  for (;;) {
    VL_ASSIGN(const bool more, rows.step());
    if (!more) return reservations;
    VL_ASSIGN(std::string kind, rows.text(0));
    VL_ASSIGN(const std::int64_t slot, rows.integer(1));
    VL_ASSIGN(const std::string tip, rows.text(2));
    VL_TRY(identifier(tip));
    // The test for slot < 1 comes before the cast, as a negative number would turn into a huge
    // unsigned one.
    if ((kind != "head" && kind != "block") || slot < 1 || static_cast<std::uint64_t>(slot) > max_slot) {
      return fail("branch reservation");
    }
    reservations.insert_or_assign(std::move(kind), static_cast<std::uint64_t>(slot));
  }
}

// Every row of a query, handed to `each` until it fails.
template <class Each>
Status for_each_row(sqlite::Database& db, std::string_view sql, Each&& each) {
  // `each` gets the live statement and must take its columns before the next step. The first
  // error, from the step or from `each`, ends the walk and is returned.
  VL_ASSIGN(sqlite::Statement rows, db.prepare(sql));
  for (;;) {
    VL_ASSIGN(const bool more, rows.step());
    if (!more) return {};
    VL_TRY(each(rows));
  }
}

// payment_id of a transfer; a binary payment the state's payment cache decoded on
// arrival has its identifier there (an unreadable cache only means hashing it here).
Result<std::string> known_payment_id(const protocol::State& state, const json::Value& operation) {
  if (const std::string* text = member_or_null(operation, "payment").as_string()) {
    Result<std::optional<protocol::payments::Identified>> known = state.payment_cache->identified(*text);
    // A payment the cache does not know and a cache that fails both fall through to the
    // computation below.
    if (known.ok() && *known) return std::move((*known)->id);
  }
  return crypto::payment_id(operation);
}

}  // namespace

// Takes over the opened parts without reading the ledger; open must still run replay before the
// engine reflects the stored rows.
Branches::Branches(crypto::SharedKey key, choice::Choice choice, sqlite::Database rounds,
                   std::map<std::string, std::uint64_t, std::less<>> reservations, Clock clock)
    : key_(std::move(key)),
      choice_(std::move(choice)),
      rounds_(std::move(rounds)),
      reservations_(std::move(reservations)),
      clock_(std::move(clock)) {}

Result<Branches> Branches::open(const std::string& directory, sqlite::Database& ledger,
                                const protocol::State& state, crypto::SharedKey key, Clock clock) {
  // Opened as the round journal opens it, never created: the journal made the file.
  // The layer then raises the synchronous mode to EXTRA, so that a reservation
  // survives a power cut right after its statement returned.
  VL_ASSIGN(sqlite::Database rounds, sqlite::Database::open(directory + "/rounds.sqlite", rounds_batch));
  // Creates the branch tables if absent, so that a first start replays empty tables instead of
  // failing on missing ones.
  VL_TRY(ledger.execute(ledger_batch));
  VL_ASSIGN(auto reservations, read_reservations(rounds));
  VL_ASSIGN(choice::Choice choice, choice::Choice::create(state));
  Branches engine(std::move(key), std::move(choice), std::move(rounds), std::move(reservations), clock);
  // The engine was given a copy of the clock, so it can still be read here. One reading serves all
  // rows of the replay.
  VL_TRY(engine.replay(ledger, clock.now()));
  return engine;
}

Result<std::string> Branches::sign(std::string_view kind, std::uint64_t slot, std::string_view tip) {
  VL_TRY(identifier(tip));
  const std::string& own = key_->address();
  // The signer must be a validator in the base state, and the range test also keeps the slot fit
  // for the signed column it is stored in.
  if (!choice_.base().validators.contains(own) || slot < 1 || slot > max_slot) return fail("branch signer");
  // Built before the reservation, so a statement that fails uses up no slot.
  VL_ASSIGN(const std::string bytes, choice_.statement(kind, slot, tip, own));
  // The reservation must be on disk before the signature exists, not inside a
  // transaction that could still roll back.
  if (!rounds_.autocommit()) return fail("branch transaction");
  VL_TRY(rounds_.run(reservation_upsert, {kind, static_cast<std::int64_t>(slot), tip}));
  // No changed row means the slot is not above the stored one. With "head" at 12, another head at
  // 12 is refused even for the same tip, while 13 passes; "block" has a row of its own.
  if (rounds_.changes() != 1) return fail("reserved branch slot");
  VL_TRY(crash_point("branch.reserved"));
  // The copy in memory follows the disk. If the process stops from here on, the slot stays used
  // without a signature, which costs one slot but never allows two signatures for it.
  reservations_.insert_or_assign(std::string(kind), slot);
  VL_TRY(crash_point("branch.sign"));
  return key_->sign64(bytes);
}

Status Branches::accept(sqlite::Database& ledger, const json::Value& message, std::uint64_t now) {
  // Checked before anything is written: a huge message is refused without being
  // serialised whole.
  if (!message.is_object()) return fail("branch size");
  const std::optional<std::string> raw = canonical_within(message, message_limit);
  if (!raw) return fail("branch size");
  bool changed = false;
  // A message without a "block" member is taken as a vote; choice_ judges whether it is one.
  if (message.find("block") != nullptr) {
    VL_ASSIGN(changed, choice_.add(ledger, message, now, *raw));
  } else {
    VL_ASSIGN(changed, choice_.vote(ledger, message, now, *raw));
    // Counts votes that changed something; replay calls choice_ directly and leaves the count
    // alone.
    if (changed) ++vote_revision_;
  }
  // A message that changes nothing is a success, and the selection is not run again for it.
  if (!changed) return {};
  return choice_.select(ledger);
}

Status Branches::track(std::string_view tx, const json::Value& operation) {
  // Tested before the identifier is worked out, so a repeated call costs one lookup. Operations
  // that are not transfers are passed over without error.
  if (!protocol::is_transfer(operation) || tracked_.contains(tx)) return {};
  VL_ASSIGN(std::string payment, known_payment_id(choice_.base(), operation));
  tracked_.insert(std::string(tx), std::move(payment));
  return {};
}

// The order is fixed: queued transfers look up the state of their parent, so the blocks must be in
// place before the queue is read.
Status Branches::replay(sqlite::Database& ledger, std::uint64_t now) {
  VL_TRY(replay_blocks(ledger, now));
  VL_TRY(replay_votes(ledger, now));
  VL_TRY(choice_.select(ledger));
  VL_TRY(replay_rebase(ledger));
  VL_TRY(replay_queue(ledger));
  return replay_pool(ledger);
}

Status Branches::replay_blocks(sqlite::Database& ledger, std::uint64_t now) {
  return for_each_row(ledger, blocks_read, [&](sqlite::Statement& row) -> Status {
    VL_ASSIGN(const std::string tip, row.text(0));
    VL_ASSIGN(const std::string raw, row.blob(1));
    VL_ASSIGN(const json::Value message, loads(raw, message_limit));
    // The key is worked out again from the block, so a row whose content and tip disagree stops
    // the replay.
    if (digest("block", member_or_null(message, "block")) != tip) return fail("branch replay");
    VL_ASSIGN(const bool added, choice_.add(ledger, message, now, std::nullopt));
    // Tips are unique in the table, so a row that adds nothing is a mismatch here, whereas accept
    // takes the same answer as harmless repetition.
    if (!added) return fail("branch replay");
    return {};
  });
}

Status Branches::replay_votes(sqlite::Database& ledger, std::uint64_t now) {
  // Every latest vote comes before the equivocations, which must find the vote they
  // conflict with.
  return for_each_row(ledger, votes_read, [&](sqlite::Statement& row) -> Status {
    VL_ASSIGN(const std::string voter, row.text(0));
    VL_ASSIGN(const std::int64_t conflict, row.integer(1));
    VL_ASSIGN(const std::string raw, row.blob(2));
    VL_ASSIGN(const json::Value message, loads(raw, message_limit));
    if (member_or_null(message, "voter") != json::Value(voter)) return fail("head replay");
    VL_ASSIGN(const bool recorded, choice_.vote(ledger, message, now, std::nullopt));
    // The vote must land where its row says: after a row with conflict 1 the voter must be among
    // the conflicting, after any other row it must not.
    if (!recorded || choice_.votes(choice::conflicting).contains(voter) != (conflict == 1)) {
      return fail("head replay");
    }
    return {};
  });
}

Status Branches::replay_rebase(sqlite::Database& ledger) {
  // The rebased transfers must still apply one after the other on the base.
  protocol::State work = choice_.base();
  // `work` is a copy, so the base stays as it is while transfers are tried on it.
  return for_each_row(ledger, rebase_read, [&](sqlite::Statement& row) -> Status {
    VL_ASSIGN(std::string payment, row.text(0));
    VL_ASSIGN(const std::string raw, row.blob(1));
    VL_ASSIGN(json::Value transfer, loads(raw, message_limit));
    if (!protocol::is_transfer(transfer)) return fail("rebased payment");
    const Result<std::string> computed = crypto::payment_id(transfer);
    if (!computed.ok() || *computed != payment) return fail("rebased payment");
    VL_ASSIGN(protocol::Proposal proposed, work.propose(transfer, work.time, json::Object{}));
    // Carrying the state forward makes a second transfer be judged after the first has taken
    // effect; the same two in another order might be refused.
    work = std::move(proposed.state);
    rebase_.insert(std::move(payment), std::move(transfer));
    return {};
  });
}

Status Branches::replay_queue(sqlite::Database& ledger) {
  return for_each_row(ledger, queue_read, [&](sqlite::Statement& row) -> Status {
    VL_ASSIGN(std::string tx, row.text(0));
    VL_ASSIGN(std::string parent, row.text(1));
    VL_ASSIGN(const std::string raw, row.blob(2));
    VL_ASSIGN(json::Value transfer, loads(raw, message_limit));
    // The limit is tested before the insert, so a table with more than queue_limit rows fails the
    // open instead of being cut short.
    if (queue_.size() >= queue_limit || !protocol::is_transfer(transfer) || digest("tx", transfer) != tx) {
      return fail("pending branch");
    }
    VL_ASSIGN(const protocol::State* state, choice_.state_at(ledger, parent));
    // Only whether the transfer applies matters; the proposed state is dropped. Each queued
    // transfer is judged alone on its parent's state, unlike the rebased ones, which build on each
    // other.
    VL_TRY(state->propose(transfer, state->time, json::Object{}));
    VL_ASSIGN(std::string payment, crypto::payment_id(transfer));
    queue_.insert(std::move(tx), Waiting{std::move(parent), std::move(payment), std::move(transfer)});
    return {};
  });
}

Status Branches::replay_pool(sqlite::Database& ledger) {
  return for_each_row(ledger, pool_read, [&](sqlite::Statement& row) -> Status {
    VL_ASSIGN(const std::string raw, row.blob(1));
    // Pool rows are read under the bound for operations, not the one for branch messages used by
    // the other replays.
    VL_ASSIGN(const json::Value operation, loads(raw, operation_limit));
    VL_ASSIGN(const std::string tx, row.text(0));
    return track(tx, operation);
  });
}

}  // namespace veloran::branches
