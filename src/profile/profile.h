// A node profile: one private directory with everything a validator node needs.
//
//   identity.bin      key store: the owner key, then the identity key
//   funding.bin       key store: the network's funding key (only in the profile that holds it)
//   genesis.json      the genesis document, canonical JSON
//   ledger.sqlite     the ledger (profile/database.h)
//   rounds.sqlite     the round journal
//   initialized       the chain identifier, written last
//   run.service.lock  holds the lock of the process that has the profile open
//
// A profile is made complete under a temporary name beside its final one and then moved
// into place in one rename, so a directory under the final name is always complete: a
// creation that stops part-way (a crash, a full disk) leaves no profile, and the next
// start simply creates it again. The temporary name begins with "." and is never opened.
//
// Only the effective user may change a profile: its folder must be theirs and closed to
// writes by group and others, and genesis.json and the key stores theirs and closed to
// writes by others. What is made here passes (the folder 0700, those files 0600), so a
// profile of this program always opens; one changed by hand to let others in is refused.
//
// Errors of Profile::open, in the order they are checked: the system's error of
// resolving the path; "directory" (not a directory in its own right, or not private as
// above) and the system's errors of examining its files for that; the system's error
// of the lock file; "profile already running" (the lock's error as its cause); the
// read's error of genesis.json; "oversize" and the strict reader's errors; the genesis
// state's errors; "wrong chain" (the genesis, then "initialized", whose missing file
// is the system's error); the key store errors of identity.bin; "key roles"; those of
// funding.bin; "funding key"; "missing ledger or journal" (ledger.sqlite, then
// rounds.sqlite: empty, a link or not a regular file; missing is the system's error).
// Nothing is written before the lock file, so a profile refused for its permissions
// is left exactly as it was.
#pragma once

#include <string>
#include <string_view>

#include "crypto/key.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "platform/file_lock.h"
#include "protocol/state.h"

namespace veloran::profile {

// genesis.json and network.public are read up to this many bytes (32 MiB).
inline constexpr std::size_t max_genesis = 33554432;

// The round timeout with which a new profile's journal is laid down.
inline constexpr std::uint64_t creation_round_timeout_seconds = 12;

// An opened profile, owned by the node. The lock is held until it is dropped.
struct Profile {
  // Opens the profile in `dir` for the chain identifier `expected`, under the
  // exclusive lock; see the file comment for the errors.
  static Result<Profile> open(const std::string& dir, std::string_view expected);

  std::string dir;  // the directory, its holding folder resolved (profile/directory.h)
  json::Value genesis;
  crypto::SharedKey owner;
  crypto::SharedKey identity;
  crypto::SharedKey funding;  // null when the profile has no funding.bin
  platform::FileLock lock;
};

// Creates a complete profile in `dir`, which must not exist while its holding folder
// must (no parents are made). The genesis is checked first: when the genesis state
// cannot be built nothing is written. On any later failure the temporary directory is
// removed and `dir` never appears. Errors: the genesis state's, the system's error when
// `dir` exists or its folder is missing, "directory", and those of the key stores, the
// ledger and the journal.
Status create_node(const std::string& dir, const json::Value& genesis, const crypto::Key& owner,
                   const crypto::SharedKey& identity, const crypto::Key* funding);

// create_node for a genesis whose state and canonical text the caller already has (a
// test network creates many profiles of one genesis).
Status create_node(const std::string& dir, const protocol::State& genesis_state, std::string_view genesis_text,
                   const crypto::Key& owner, const crypto::SharedKey& identity, const crypto::Key* funding);

}  // namespace veloran::profile
