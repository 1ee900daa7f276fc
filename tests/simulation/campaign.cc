/*
 * Keeps a multi-node run on disk, so that a process started after another was killed finds
 * everything in the files. Laying a campaign down writes keys and genesis first, then a folder,
 * journal and blank ledger per node. Later starts load the first two, open a node's ledger, read
 * its records and replay them over the genesis state, then append as blocks commit. Nothing is
 * held in memory between calls, and the position of a key in the key file is its node's number.
 */
#include "simulation/campaign.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "consensus/consensus.h"
#include "consensus/messages.h"
#include "lib/clock.h"
#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "platform/files.h"
#include "simulation/genesis.h"

namespace veloran::simulation::campaign {

namespace {

std::string keys_path(const std::string& campaign) { return campaign + "/keys"; }
std::string genesis_path(const std::string& campaign) { return campaign + "/genesis.json"; }

// Binary mode returns the bytes unchanged. An empty file yields an empty string, not an error.
Result<std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot read " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::string node_directory(const std::string& campaign, std::size_t node) {
  return campaign + "/node" + std::to_string(node);
}

std::string ledger_path(const std::string& campaign, std::size_t node) {
  return node_directory(campaign, node) + "/ledger.sqlite";
}

// Stops at the first failure and leaves behind what was already written. As mkdir refuses an
// existing folder, a second call over the same node folders fails.
Status create(const std::string& campaign, const std::vector<crypto::SharedKey>& validators,
              const crypto::Key& faucet, const std::vector<crypto::SharedKey>& owners) {
  std::string keys;
  for (const crypto::SharedKey& key : validators) {
    VL_ASSIGN(const crypto::Secret first, key->export_der(0));
    VL_ASSIGN(const crypto::Secret second, key->export_der(1));
    keys += to_hex(first.view()) + " " + to_hex(second.view()) + "\n";
  }
  VL_TRY(platform::create_new(keys_path(campaign), keys));
  // The time is read once and stored with the document, so every later load starts from the same
  // genesis.
  const json::Value genesis = genesis_document(faucet, owners, validators, Clock::system().now());
  VL_TRY(platform::create_new(genesis_path(campaign), canonical(genesis)));
  VL_ASSIGN(const protocol::State state, genesis_state(genesis, generation));
  for (std::size_t node = 0; node < validators.size(); ++node) {
    const std::string directory = node_directory(campaign, node);
    if (::mkdir(directory.c_str(), 0700) != 0) return fail("cannot make " + directory);
    VL_TRY(consensus::Consensus::create(directory, state, validators[node], round_timeout, Clock::system()));
    // SQLite takes a zero-length file as an empty database; open_ledger adds the table on first
    // use.
    VL_TRY(platform::create_new(ledger_path(campaign, node), ""));
  }
  return {};
}

Result<Setup> load(const std::string& campaign) {
  VL_ASSIGN(const std::string keys, read_file(keys_path(campaign)));
  std::istringstream lines(keys);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Hexadecimal text holds no whitespace, so extraction splits each line into its two keys and
  // keeps the order of the lines.
  for (std::string first, second; lines >> first >> second;) pairs.emplace_back(first, second);
  Setup setup;
  VL_ASSIGN(setup.validators, crypto::keys_from_pairs(pairs));
  VL_ASSIGN(const std::string genesis, read_file(genesis_path(campaign)));
  VL_ASSIGN(setup.genesis, Unique::read(genesis));
  return setup;
}

Result<sqlite::Database> open_ledger(const std::string& campaign, std::size_t node) {
  VL_ASSIGN(sqlite::Database ledger, sqlite::Database::open(ledger_path(campaign, node), ""));
  // STRICT makes SQLite enforce the column types, which is why store binds the record as a blob
  // and not as text.
  VL_TRY(ledger.execute("CREATE TABLE IF NOT EXISTS records(height INTEGER PRIMARY KEY, record BLOB NOT NULL) STRICT"));
  return ledger;
}

Result<std::vector<json::Value>> records(sqlite::Database& ledger) {
  VL_ASSIGN(sqlite::Statement query, ledger.prepare("SELECT height, record FROM records ORDER BY height"));
  std::vector<json::Value> found;
  for (;;) {
    VL_ASSIGN(const bool row, query.step());
    if (!row) return found;
    VL_ASSIGN(const std::int64_t height, query.integer(0));
    // Genesis is height 0, so the first row must be 1. With two records found the next must be 3;
    // a row of 4 fails, since replay cannot skip a block.
    if (height != static_cast<std::int64_t>(found.size()) + 1) return fail("ledger gap");
    VL_ASSIGN(const std::string text, query.blob(1));
    VL_ASSIGN(json::Value record, Unique::read(text));
    found.push_back(std::move(record));
  }
}

Status store(sqlite::Database& ledger, std::uint64_t height, const json::Value& record) {
  // IMMEDIATE takes the write lock at the start, not at the insert. A second record for a height
  // breaks the primary key, and the commit is then not reached.
  VL_ASSIGN(sqlite::Transaction transaction, sqlite::Transaction::begin(ledger, "BEGIN IMMEDIATE"));
  VL_ASSIGN(sqlite::Statement insert,
            ledger.prepare("INSERT INTO records VALUES(?,?)",
                           {static_cast<std::int64_t>(height), sqlite::Blob{canonical(record)}}));
  VL_TRY(insert.run());
  return transaction.commit();
}

Result<protocol::State> replay(const json::Value& genesis, const std::vector<json::Value>& records,
                               std::uint64_t now) {
  VL_ASSIGN(protocol::State state, genesis_state(genesis, generation));
  for (const json::Value& record : records) {
    // Each block is previewed on the state left by the one before, so order matters and the first
    // refused block ends the replay. No records give the genesis state.
    VL_ASSIGN(state, state.preview(consensus::member(record, "block"), now));
  }
  return state;
}

}  // namespace veloran::simulation::campaign
