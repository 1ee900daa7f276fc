// The round journal: the consensus engine's checkpoint (what this validator has locked,
// seen and signed in the current height) in the single row of table `checkpoint` of
// rounds.sqlite. The engine writes it before every signature, so a restarted node never
// signs two different messages for one slot.
//
// Every change is one SQLite transaction. The row carries a revision and the SHA3-512
// of its body; a writer whose revision is not the stored one is refused, so the journal
// stays single-writer even when a second engine opens the same file. Other connections
// may commit to other tables of the file (the branch engine's reservations): the
// journal notices through "PRAGMA data_version" and then checks that its own rows are
// untouched before it writes.
//
// Payload mode (chosen by the caller for each call: generations "ZT-mesh-v9" and
// "ZT-mesh-v10") stores blocks and vote certificates once in table `payloads` and puts
// their 128-digit digest in their place; the stored checkpoint then carries "storage":
// "payloads-v9".
//
// A failed read or write changes none of the journal's fields, and a failed write
// leaves the file as it was. Errors of the system, of SQLite and of the JSON reader pass
// up with their own messages (storage kind for the first two). The journal's own words,
// in the order they are checked:
//   open:  "journal file" (the path is not a regular file)
//   read:  "journal checksum", "journal encoding", "journal format", "journal slots",
//          "journal packet", "journal reference", "identifier", "journal payload"
//   write: "journal checkpoint", "journal slots", "journal packet", "invalid payload",
//          "stale signer", "journal changed", "journal payload changed",
//          "journal payloads"
//
// Crash points (test builds, lib/crash_point.h): "journal.create" (file made, no table),
// "journal.schema" (table made, no row); within a write "journal.row", then
// "journal.payloads" (only when the payload table is touched), then "journal.commit",
// all inside the transaction, so a failure there rolls the write back.
//
// Main thread only; the connection is not shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/json/value.h"
#include "lib/sqlite.h"

namespace veloran::consensus::journal {

// Payloads by digest (128 lowercase hexadecimal digits of the SHA3-512 of their
// canonical bytes); each object shared and never changed.
using Payloads = std::map<std::string, std::shared_ptr<const json::Value>>;

// A payload's stored form: its canonical bytes and their digest.
struct Stored {
  std::string bytes;
  std::string digest;
};
Stored stored_form(const json::Value& payload);

class Journal {
 public:
  // Opens the journal file. With `create` the file is made first and must not exist
  // (the system's error otherwise), and the checkpoint table is created; the first
  // call must then be write. Without it the file must exist (SQLite's error
  // otherwise) and the first call must be read.
  static Result<Journal> open(const std::string& path, bool create);

  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The stored checkpoint, verified, with payload references resolved; adopts the
  // row's revision and digest.
  Result<json::Value> read(bool payload_mode);
  // Stores a new checkpoint (revision 1 first, then one more each time). Payloads that
  // the new checkpoint no longer references leave the table in the same transaction.
  Status write(const json::Value& checkpoint, bool payload_mode);

  // A payload that a coming write is likely to reference, with its stored form worked
  // out ahead (stored_form, possibly on another thread); a write that references an
  // equal object takes the form from here. Only the latest is kept, until a write takes
  // it.
  void foresee(std::shared_ptr<const json::Value> payload, Stored form);

  // The revision of the row this journal last read or wrote; 0 before the first.
  std::int64_t revision() const { return revision_; }

 private:
  explicit Journal(sqlite::Database connection, std::int64_t data_version)
      : connection_(std::move(connection)), data_version_(data_version) {}

  // After a foreign commit: the stored row and the known payload rows are still ours.
  Status check_own_rows();
  // The payload table holds exactly the known payloads; then adds and removes rows.
  Status store_payloads(const Payloads& referenced, const std::map<std::string, std::string>& fresh);

  sqlite::Database connection_;
  std::string row_digest_;  // 64 raw bytes of the row last read or written; empty before
  std::int64_t revision_ = 0;
  std::int64_t data_version_ = 0;  // "PRAGMA data_version" last seen on connection_
  Payloads known_payloads_;        // what the last stored checkpoint references
  std::shared_ptr<const json::Value> foreseen_;  // with its form, or null
  Stored foreseen_form_;
};

// The single integer of "PRAGMA data_version": it changes when another connection
// commits to the file.
Result<std::int64_t> version(sqlite::Database& connection);

namespace transform {

// Applies `member` (json::Value -> Result<json::Value>) to the bulky members of one
// packet (a proposal or a valid-block record): null stays null; any other non-object
// fails "journal packet"; an object is copied with each of "block", "proof" and
// "timeouts" replaced by member's result unless it is an empty object. The first error
// of `member` ends the call.
template <class Member>
Result<json::Value> packet(const json::Value& value, Member&& member) {
  if (value.is_null()) return json::Value();
  const json::Object* object = value.as_object();
  if (object == nullptr) return fail("journal packet");
  std::vector<json::Object::Member> members;
  members.reserve(object->size());
  for (const auto& [key, item] : *object) {
    const json::Object* inner = item.as_object();
    const bool bulky = key == "block" || key == "proof" || key == "timeouts";
    if (bulky && (inner == nullptr || !inner->empty())) {
      VL_ASSIGN(json::Value replaced, member(item));
      members.emplace_back(key, std::move(replaced));
    } else {
      members.emplace_back(key, item);
    }
  }
  return json::Value(json::Object::from_sorted(std::move(members)));
}

}  // namespace transform

}  // namespace veloran::consensus::journal
