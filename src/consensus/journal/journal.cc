/*
 * Keeps one checkpoint in an SQLite file as a single row with a revision and a SHA3-512 digest,
 * and moves its bulky JSON values into a side table keyed by their hash. A write computes the
 * stored text first, then takes the write lock, checks that nobody else moved the row, updates row
 * and payloads in one transaction, and only after the commit changes the journal's own fields. A
 * read goes the other way and swaps references back for values. Both share the cache of known
 * payloads, which must match the side table exactly. An existing file must be read before it is
 * written, because the revision learned there guards the next update.
 */
#include "consensus/journal/journal.h"

#include <set>
#include <string_view>
#include <utility>

#include "lib/crash_point.h"
#include "lib/hash.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/message.h"
#include "platform/files.h"

namespace veloran::consensus::journal {

namespace {

// The stored texts; a break is a line feed and 20 spaces.
constexpr std::string_view checkpoint_schema =
    "CREATE TABLE checkpoint(\n"
    "                    id INTEGER PRIMARY KEY CHECK(id=1), revision INTEGER NOT NULL,\n"
    "                    body BLOB NOT NULL, digest BLOB NOT NULL) STRICT;";
constexpr std::string_view payloads_schema =
    "CREATE TABLE IF NOT EXISTS payloads(\n"
    "                    digest TEXT PRIMARY KEY, body BLOB NOT NULL) STRICT;";
// With synchronous=EXTRA a commit is synced to disk before it returns, which the engine relies on
// when it signs right after a write.
constexpr std::string_view connection_settings = "PRAGMA trusted_schema=OFF; PRAGMA synchronous=EXTRA;";
constexpr std::string_view row_read = "SELECT revision,body,digest FROM checkpoint WHERE id=1";
// The revision in the WHERE clause makes this a compare-and-swap: with revision 4 in hand it
// matches only a row still at 4 and leaves it at 5. Otherwise no row changes.
constexpr std::string_view row_update =
    "UPDATE checkpoint SET revision=revision+1,body=?,digest=?\n"
    "                    WHERE id=1 AND revision=?";
// The fixed id of 1 makes this fail when a checkpoint row already exists, so a first write cannot
// replace one.
constexpr std::string_view first_row = "INSERT INTO checkpoint VALUES(1,1,?,?)";
constexpr std::string_view payload_read = "SELECT body FROM payloads WHERE digest=?";
constexpr std::string_view payload_list = "SELECT digest FROM payloads";
constexpr std::string_view payload_insert = "INSERT INTO payloads VALUES(?,?)";
constexpr std::string_view payload_removal = "DELETE FROM payloads WHERE digest=?";

// This extra member marks a body that holds references. It is added after substitution and removed
// before the way back, so callers never see it in a checkpoint.
constexpr std::string_view storage_member = "storage";
constexpr std::string_view storage_tag = "payloads-v9";

struct Row {
  std::int64_t revision = 0;
  std::string body;
  std::string digest;
};

Result<Row> read_row(sqlite::Database& connection) {
  VL_ASSIGN(sqlite::Statement query, connection.prepare(row_read));
  VL_TRY(query.row());
  Row row;
  VL_ASSIGN(row.revision, query.integer(0));
  VL_ASSIGN(row.body, query.blob(1));
  VL_ASSIGN(row.digest, query.blob(2));
  return row;
}

// The checkpoint row stores its digest as 64 raw bytes, while payloads are keyed by the hex text
// of theirs.
std::string raw_digest(std::string_view bytes) {
  const Sha3Digest hash = sha3_512(bytes);
  return std::string(hash.begin(), hash.end());
}

bool digest_matches(const Row& row) { return row.digest.size() == 64 && row.digest == raw_digest(row.body); }

Result<std::string> payload_body(sqlite::Database& connection, const std::string& digest) {
  VL_ASSIGN(sqlite::Statement query, connection.prepare(payload_read, {digest}));
  VL_TRY(query.row());
  return query.blob(0);
}

// Builds the stored form from the checkpoint or back, member by member in key order:
// `each` turns one bulky value into its reference (write) or a reference into its value
// (read).
template <class Each>
Result<json::Value> substitute(const json::Object& checkpoint, Each&& each) {
  // Members are copied in the order they are iterated, which is already key order, so from_sorted
  // can take the list without sorting it again.
  std::vector<json::Object::Member> members;
  members.reserve(checkpoint.size());
  for (const auto& [key, value] : checkpoint) {
    if (key == "valid" || key == "proposal") {
      VL_ASSIGN(json::Value packet, transform::packet(value, each));
      members.emplace_back(key, std::move(packet));
    } else if (key == "presence" || key == "timeouts") {
      const json::Object* certificate = value.as_object();
      // An empty certificate stays inline in both directions. On reading, a reference is a string,
      // so as_object gives null and the value goes to the lookup.
      if (certificate != nullptr && certificate->empty()) {
        members.emplace_back(key, value);
      } else {
        VL_ASSIGN(json::Value replaced, each(value));
        members.emplace_back(key, std::move(replaced));
      }
    } else if (key == "signed") {
      const json::Object* slots = value.as_object();
      if (slots == nullptr) return fail("journal slots");
      std::vector<json::Object::Member> copied;
      copied.reserve(slots->size());
      for (const auto& [name, message] : *slots) {
        if (name == "proposal") {
          VL_ASSIGN(json::Value packet, transform::packet(message, each));
          copied.emplace_back(name, std::move(packet));
        } else {
          copied.emplace_back(name, message);
        }
      }
      members.emplace_back(key, json::Object::from_sorted(std::move(copied)));
    } else {
      members.emplace_back(key, value);
    }
  }
  return json::Value(json::Object::from_sorted(std::move(members)));
}

}  // namespace

Result<std::int64_t> version(sqlite::Database& connection) {
  VL_ASSIGN(sqlite::Statement query, connection.prepare("PRAGMA data_version"));
  VL_TRY(query.row());
  return query.integer(0);
}

// Creates the file when asked, then opens it in either mode through the same type check. The data
// version is noted here so that later commits by other connections can be told apart.
Result<Journal> Journal::open(const std::string& path, bool create) {
  if (create) {
    if (Status made = platform::create_new(path); !made.ok()) {
      // Something in the way that is not a file is named as such in either mode.
      const Result<platform::FileType> present = platform::file_type(path);
      if (present.ok() && *present != platform::FileType::regular) return fail("journal file");
      return std::move(made).error();
    }
    VL_TRY(crash_point("journal.create"));
  }
  // Anything but a regular file (a directory, a link, a device) is refused.
  VL_ASSIGN(const platform::FileType type, platform::file_type(path));
  if (type != platform::FileType::regular) return fail("journal file");
  VL_ASSIGN(sqlite::Database connection, sqlite::Database::open(path, connection_settings));
  if (create) {
    VL_TRY(connection.execute(checkpoint_schema));
    VL_TRY(crash_point("journal.schema"));
  }
  VL_ASSIGN(const std::int64_t seen, version(connection));
  return Journal(std::move(connection), seen);
}

// Loads and checks the row, then rebuilds the checkpoint. The deferred transaction gives the row
// and its payloads one common snapshot, so a commit by another connection in between cannot mix
// two states.
Result<json::Value> Journal::read(bool payload_mode) {
  VL_ASSIGN(sqlite::Transaction transaction, sqlite::Transaction::begin(connection_, "BEGIN DEFERRED"));
  VL_ASSIGN(Row row, read_row(connection_));
  // Revisions start at 1. A stored 0 would be taken by write for "no row yet", so it is refused
  // here.
  if (row.revision < 1 || !digest_matches(row)) return fail("journal checksum");
  VL_ASSIGN(json::Value stored, Unique::read(row.body));
  // Encoding the parsed value again must give the same bytes, so a checkpoint has exactly one
  // accepted text.
  if (!stored.is_object() || canonical(stored) != row.body) return fail("journal encoding");

  // Filled into a copy: a failed read leaves the known payloads as they were.
  Payloads known = known_payloads_;
  json::Value checkpoint;
  json::Object& members = *stored.as_object();
  // A body without the marker is used as it stands, also in payload mode: write leaves the marker
  // out when nothing was moved to the side table.
  if (const json::Value* storage = members.find(storage_member); storage == nullptr) {
    checkpoint = std::move(stored);
  } else {
    if (!payload_mode || *storage != json::Value(storage_tag)) return fail("journal format");
    members.erase(storage_member);
    auto lookup = [&](const json::Value& reference) -> Result<json::Value> {
      const std::string* digest = reference.as_string();
      if (digest == nullptr) return fail("journal reference");
      VL_TRY(identifier(*digest));
      // A payload referenced twice, or known from an earlier read or write, is fetched and hashed
      // only once.
      if (const auto found = known.find(*digest); found != known.end()) return *found->second;
      VL_ASSIGN(const std::string body, payload_body(connection_, *digest));
      if (sha3_512_hex(body) != *digest) return fail("journal payload");
      VL_ASSIGN(json::Value object, Unique::read(body));
      if (!object.is_object() || canonical(object) != body) return fail("journal payload");
      return *known.emplace(*digest, std::make_shared<const json::Value>(std::move(object))).first->second;
    };
    VL_ASSIGN(checkpoint, substitute(members, lookup));
  }
  VL_ASSIGN(const std::int64_t seen, version(connection_));
  VL_TRY(transaction.commit());
  // The fields change together and only after every check has passed, so a failed read leaves the
  // journal able to continue from its last good state.
  data_version_ = seen;
  revision_ = row.revision;
  row_digest_ = std::move(row.digest);
  known_payloads_ = std::move(known);
  return checkpoint;
}

Stored stored_form(const json::Value& payload) {
  Stored form{canonical(payload), {}};
  form.digest = sha3_512_hex(form.bytes);
  return form;
}

// Takes a payload whose canonical bytes and digest were computed ahead of time, so the write that
// stores it can skip that work. The form must belong to this payload, since write uses its digest
// without computing it again.
void Journal::foresee(std::shared_ptr<const json::Value> payload, Stored form) {
  foreseen_ = std::move(payload);
  foreseen_form_ = std::move(form);
}

Status Journal::write(const json::Value& checkpoint, bool payload_mode) {
  // 1. The stored form, computed before anything is locked or changed.
  std::string body;
  Payloads referenced;
  std::map<std::string, std::string> fresh;  // digest -> canonical bytes of new payloads
  if (!payload_mode) {
    body = canonical(checkpoint);
  } else {
    const json::Object* members = checkpoint.as_object();
    if (members == nullptr) return fail("journal checkpoint");
    // Finds the reference for one value, cheapest source first: already used in this checkpoint,
    // stored by the last write, foreseen, and only then encoded and hashed anew. Equal values
    // share one payload, and only the last two cases add to `fresh` and so lead to an insert.
    auto store = [&](const json::Value& value) -> Result<json::Value> {
      if (!value.is_object()) return fail("invalid payload");
      for (const auto& [digest, object] : referenced) {
        if (*object == value) return json::Value(digest);
      }
      for (const auto& [digest, object] : known_payloads_) {
        if (*object == value) {
          referenced.emplace(digest, object);
          return json::Value(digest);
        }
      }
      if (foreseen_ && *foreseen_ == value) {
        // The foreseen form is moved out and serves once; a later equal value is found in
        // `referenced`.
        Stored form = std::exchange(foreseen_form_, {});
        referenced.insert_or_assign(form.digest, std::exchange(foreseen_, nullptr));
        fresh.insert_or_assign(form.digest, std::move(form.bytes));
        return json::Value(std::move(form.digest));
      }
      Stored form = stored_form(value);
      fresh.insert_or_assign(form.digest, std::move(form.bytes));
      referenced.insert_or_assign(form.digest, std::make_shared<const json::Value>(value));
      return json::Value(std::move(form.digest));
    };
    VL_ASSIGN(json::Value stored, substitute(*members, store));
    if (!referenced.empty()) stored.as_object()->set(std::string(storage_member), storage_tag);
    body = canonical(stored);
  }
  std::string digest = raw_digest(body);

  // 2. One transaction; the write lock is taken before the revision is compared.
  VL_ASSIGN(sqlite::Transaction transaction, sqlite::Transaction::begin(connection_, "BEGIN IMMEDIATE"));
  VL_ASSIGN(const std::int64_t seen, version(connection_));
  // SQLite's data_version changes only when another connection commits. The full check therefore
  // runs only after a foreign commit, and since the write lock is held, no further one can slip
  // in.
  if (revision_ != 0 && seen != data_version_) VL_TRY(check_own_rows());
  if (revision_ != 0) {
    VL_ASSIGN(sqlite::Statement update, connection_.prepare(row_update, {sqlite::Blob{body}, sqlite::Blob{digest}, revision_}));
    VL_TRY(update.run());
    // Zero changed rows means the stored revision is no longer ours, so another writer has
    // advanced the journal and this one must not go on.
    if (connection_.changes() != 1) return fail("stale signer");
  } else {
    VL_ASSIGN(sqlite::Statement insert, connection_.prepare(first_row, {sqlite::Blob{body}, sqlite::Blob{digest}}));
    VL_TRY(insert.run());
  }
  VL_TRY(crash_point("journal.row"));
  // Known payloads matter even when the new checkpoint references none, for example in plain mode,
  // because their rows must then be deleted.
  if (!known_payloads_.empty() || !referenced.empty()) {
    VL_TRY(store_payloads(referenced, fresh));
    VL_TRY(crash_point("journal.payloads"));
  }
  VL_TRY(crash_point("journal.commit"));
  VL_TRY(transaction.commit());

  // 3. Only now, after COMMIT, the journal's own fields.
  row_digest_ = std::move(digest);
  // An early return above skips these assignments, so they keep describing the last write that
  // committed.
  data_version_ = seen;  // the connection's own commit does not change it
  known_payloads_ = std::move(referenced);
  // Follows the row: the first insert stores 1 and takes this from 0 to 1, and each update adds
  // one on both sides.
  ++revision_;
  return {};
}

// After a foreign commit, tells a harmless one from a conflict: our row and every known payload
// must still be what we last read or wrote. A different revision means another signer wrote; the
// same revision with other bytes means the content was altered.
Status Journal::check_own_rows() {
  VL_ASSIGN(const Row row, read_row(connection_));
  if (row.revision != revision_) return fail("stale signer");
  if (row.digest != row_digest_ || !digest_matches(row)) return fail("journal changed");
  for (const auto& [digest, object] : known_payloads_) {
    VL_ASSIGN(const std::string body, payload_body(connection_, digest));
    if (sha3_512_hex(body) != digest) return fail("journal payload changed");
  }
  return {};
}

// Brings the side table from the known set to the referenced set. With A and B known and B and C
// referenced, C is inserted, A is deleted and B is left alone.
Status Journal::store_payloads(const Payloads& referenced, const std::map<std::string, std::string>& fresh) {
  VL_TRY(connection_.execute(payloads_schema));
  std::set<std::string> listed;
  {
    VL_ASSIGN(sqlite::Statement list, connection_.prepare(payload_list));
    for (;;) {
      VL_ASSIGN(const bool has_row, list.step());
      if (!has_row) break;
      VL_ASSIGN(std::string digest, list.text(0));
      listed.insert(std::move(digest));
    }
  }
  // Equal sizes plus every listed digest being known makes the two sets equal, so neither an extra
  // row nor a missing one goes unnoticed.
  bool same = listed.size() == known_payloads_.size();
  for (auto it = listed.begin(); same && it != listed.end(); ++it) same = known_payloads_.contains(*it);
  if (!same) return fail("journal payloads");
  for (const auto& [digest, bytes] : fresh) {
    VL_ASSIGN(sqlite::Statement insert, connection_.prepare(payload_insert, {digest, sqlite::Blob{bytes}}));
    VL_TRY(insert.run());
  }
  for (const auto& [digest, object] : known_payloads_) {
    if (referenced.contains(digest)) continue;
    VL_ASSIGN(sqlite::Statement removal, connection_.prepare(payload_removal, {digest}));
    VL_TRY(removal.run());
  }
  return {};
}

}  // namespace veloran::consensus::journal
