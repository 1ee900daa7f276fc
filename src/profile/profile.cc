#include "profile/profile.h"

#include <cerrno>

#include <filesystem>
#include <optional>
#include <vector>

#include "consensus/consensus.h"
#include "lib/clock.h"
#include "crypto/base64.h"
#include "lib/crash_point.h"
#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/random.h"
#include "profile/database.h"
#include "profile/directory.h"
#include "profile/key_store.h"

namespace veloran::profile {

namespace {

std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// The engine lays down rounds.sqlite with the fresh checkpoint of the genesis height;
// only the file is kept.
Status create_journal(const std::string& dir, const protocol::State& state, const crypto::SharedKey& identity) {
  VL_TRY(consensus::Consensus::create(dir, state, identity, std::chrono::seconds(creation_round_timeout_seconds),
                                      Clock::system()));
  return {};
}

Status create_ledger(const std::string& dir) {
  VL_ASSIGN(sqlite::Database ledger, database(join(dir, "ledger.sqlite"), true));
  return ledger.execute(ledger_schema);
}

// Every file of the profile, in the order of creation; "initialized" last. Each file is
// flushed as it is written; the folder's entries once at the end, before the folder is
// moved into place.
Status fill(const std::string& dir, const protocol::State& state, std::string_view genesis_text,
            const crypto::Key& owner, const crypto::SharedKey& identity, const crypto::Key* funding) {
  constexpr bool later = false;
  VL_TRY(save_keys(join(dir, "identity.bin"), {&owner, identity.get()}, later));
  VL_TRY(crash_point("profile.identity"));
  if (funding != nullptr) {
    VL_TRY(save_keys(join(dir, "funding.bin"), {funding}, later));
    VL_TRY(crash_point("profile.funding"));
  }
  VL_TRY(platform::create_new(join(dir, "genesis.json"), genesis_text, later));
  VL_TRY(crash_point("profile.genesis"));
  VL_TRY(create_ledger(dir));
  VL_TRY(crash_point("profile.ledger"));
  VL_TRY(create_journal(dir, state, identity));
  VL_TRY(crash_point("profile.journal"));
  VL_TRY(platform::create_new(join(dir, "initialized"), state.chain, later));
  VL_TRY(crash_point("profile.initialized"));
  return platform::sync_directory(dir);
}

// ".<name>.<16 random hexadecimal digits>.partial" beside the final name.
Result<std::string> temporary_sibling(const std::string& final_path) {
  std::string random(8, '\0');
  VL_TRY(platform::fill_random(random.data(), random.size()));
  const std::filesystem::path path(final_path);
  return (path.parent_path() / ("." + path.filename().string() + "." + to_hex(random) + ".partial")).string();
}

Error wrong_chain() { return fail("wrong chain"); }

// A non-empty regular file in its own right, not a link or a directory.
Status database_file(const std::string& path) {
  VL_ASSIGN(const platform::FileStatus status, platform::file_status(path));
  if (status.type != platform::FileType::regular || status.size == 0) {
    const std::string why = status.type == platform::FileType::regular
                                ? "empty"
                                : platform::why_untrusted(status, platform::FileType::regular, 0);
    return fail("missing ledger or journal").about(path + ": " + why);
  }
  return {};
}

// Whoever else may write to the folder could swap any file of the profile, and whoever
// may write to a key store or the genesis could put in keys or a network of their own
// (refused as an SSH client refuses key files that others may change). Only looked at,
// so that a refusal changes nothing on disk. A missing file, a link or a folder in a
// file's place is left to the step that reads it.
Status only_ours(const std::string& dir, const platform::FileStatus& folder) {
  const std::string why = platform::why_untrusted(folder, platform::FileType::directory, 022);
  if (!why.empty()) return fail("directory").about(dir + ": " + why);
  for (const char* name : {"genesis.json", "identity.bin", "funding.bin"}) {
    VL_ASSIGN(const std::optional<platform::FileStatus> file, platform::entry_status(dir, name));
    if (!file || file->type != platform::FileType::regular) continue;
    const std::string file_why = platform::why_untrusted(*file, platform::FileType::regular, 002);
    if (!file_why.empty()) return fail("directory").about(join(dir, name) + ": " + file_why);
  }
  return {};
}

Result<json::Value> read_genesis(const std::string& dir) {
  VL_ASSIGN(const std::string bytes, platform::read_file(join(dir, "genesis.json"), max_genesis));
  return loads(bytes, max_genesis);
}

}  // namespace

Status create_node(const std::string& dir, const json::Value& genesis, const crypto::Key& owner,
                   const crypto::SharedKey& identity, const crypto::Key* funding) {
  VL_ASSIGN(const protocol::State state, protocol::State::from_genesis(genesis));
  return create_node(dir, state, canonical(genesis), owner, identity, funding);
}

Status create_node(const std::string& dir, const protocol::State& genesis_state, std::string_view genesis_text,
                   const crypto::Key& owner, const crypto::SharedKey& identity, const crypto::Key* funding) {
  VL_ASSIGN(const std::string path, resolve_holder(dir));
  VL_ASSIGN(const bool taken, platform::exists(path));
  if (taken) return platform::os_error("mkdir", path, EEXIST);
  VL_ASSIGN(const std::string partial, temporary_sibling(path));
  VL_TRY(private_dir(partial, false));
  Status made = fill(partial, genesis_state, genesis_text, owner, identity, funding);
  // Never over an existing name: of two creators racing for one profile, one wins and
  // the other fails here with the system's error.
  if (made.ok()) made = platform::rename_no_replace(partial, path);
  if (!made.ok()) {
    (void)platform::remove_tree(partial);  // the first error is the one to report
    return made;
  }
  return crash_point("profile.rename");
}

Result<Profile> Profile::open(const std::string& dir, std::string_view expected) {
  VL_ASSIGN(std::string path, resolve_holder(dir));
  VL_ASSIGN(const platform::FileStatus status, platform::file_status(path));
  if (status.type != platform::FileType::directory) return fail("directory");
  VL_TRY(only_ours(path, status));

  Result<platform::FileLock> locked = platform::FileLock::acquire(join(path, "run.service.lock"));
  if (!locked.ok()) {
    Error error = std::move(locked).error();
    if (error.reason() == platform::lock_held) return std::move(error).context("profile already running");
    return error;
  }

  VL_ASSIGN(json::Value genesis, read_genesis(path));
  VL_ASSIGN(const protocol::State state, protocol::State::from_genesis(genesis));
  if (state.chain != expected) return wrong_chain();
  VL_ASSIGN(const std::string marker, platform::read_file(join(path, "initialized"), expected.size()));
  if (marker != expected) return wrong_chain();

  VL_ASSIGN(std::vector<crypto::SharedKey> pair, load_keys(join(path, "identity.bin"), 2));
  if (pair[0]->address() == pair[1]->address()) return fail("key roles");

  crypto::SharedKey funding;
  const std::string funding_path = join(path, "funding.bin");
  VL_ASSIGN(const bool has_funding, platform::exists(funding_path));
  if (has_funding) {
    VL_ASSIGN(std::vector<crypto::SharedKey> one, load_keys(funding_path, 1));
    if (crypto::b64(one[0]->public_key()) != state.faucet) return fail("funding key");
    funding = std::move(one[0]);
  }

  VL_TRY(database_file(join(path, "ledger.sqlite")));
  VL_TRY(database_file(join(path, "rounds.sqlite")));
  return Profile{std::move(path), std::move(genesis), std::move(pair[0]), std::move(pair[1]), std::move(funding),
                 std::move(*locked)};
}

}  // namespace veloran::profile
