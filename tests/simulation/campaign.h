// The files of a kill campaign: four validators' nodes of one network, each in its own
// folder with its round journal and a ledger of the records it committed, run by a child
// process that the test kills and restarts at random moments.
//
// Layout under the campaign folder: "keys" (one line per validator: the hexadecimal
// DER of its two private keys), "genesis.json", and "node<i>/" with "rounds.sqlite" and
// "ledger.sqlite" (table `records`: height -> canonical record).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/key.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "lib/sqlite.h"
#include "protocol/generation.h"
#include "protocol/state.h"

namespace veloran::simulation::campaign {

inline constexpr std::size_t nodes = 4;
inline constexpr protocol::Generation generation = protocol::Generation::v10;
inline constexpr std::chrono::milliseconds round_timeout{400};

std::string node_directory(const std::string& campaign, std::size_t node);
std::string ledger_path(const std::string& campaign, std::size_t node);

// Lays down a new campaign at `campaign` (an empty folder): the given validator keys, a
// genesis of now, every node's journal and an empty ledger.
Status create(const std::string& campaign, const std::vector<crypto::SharedKey>& validators,
              const crypto::Key& faucet, const std::vector<crypto::SharedKey>& owners);

struct Setup {
  std::vector<crypto::SharedKey> validators;
  json::Value genesis;
};
Result<Setup> load(const std::string& campaign);

// The ledger of one node, with the table made when missing.
Result<sqlite::Database> open_ledger(const std::string& campaign, std::size_t node);
// The records of heights 1, 2, ... in order.
Result<std::vector<json::Value>> records(sqlite::Database& ledger);
// Stores the record of `height` in one transaction.
Status store(sqlite::Database& ledger, std::uint64_t height, const json::Value& record);

// The node's state after its records: the genesis state, then each record's block
// previewed in turn (the ledger holds only what was accepted before).
Result<protocol::State> replay(const json::Value& genesis, const std::vector<json::Value>& records,
                               std::uint64_t now);

}  // namespace veloran::simulation::campaign
