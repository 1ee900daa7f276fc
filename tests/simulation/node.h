// One validator of a simulated network: a round engine in its own directory with its
// own, independently built ledger state, driven by a small step that does what the
// node's step does around the engine: takes in peer messages, floods its head every
// 3 s, syncs missing blocks from a peer that is ahead, hands a lagging synced validator
// its round proof and a peer that just reached its head the current round's messages,
// ticks the engine, floods its own timeouts every 15 s while a phase is active and
// everything the engine drained, and on a decision accepts, commits and advances.
//
// Peers are numbered; a message goes out through the `send` hook and comes in through
// deliver(), which may be called from any thread (every other call and every hook stays
// on the thread that steps the node). The node always offers the empty action, so every
// round has something to propose.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consensus/consensus.h"
#include "crypto/key.h"
#include "lib/clock.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "protocol/state.h"
#include "support/random.h"

namespace veloran::simulation {

// A message between nodes ({"bft": ...}, {"head": ...}, ...), shared by every copy in
// flight; null stands for a fresh session with the sender.
using Packet = std::shared_ptr<const json::Value>;

// A height as a node committed it.
struct Committed {
  std::uint64_t height = 0;
  std::uint64_t round = 0;
  std::string value;
  friend bool operator==(const Committed&, const Committed&) = default;
};

struct Hooks {
  std::function<void(std::size_t to, Packet packet)> send;
  // Every own signed consensus message, as it leaves the node, with its height.
  std::function<void(std::uint64_t height, const json::Value& message)> signed_message;
  // A record about to be committed, before the engine moves on: a durable store goes
  // here.
  std::function<Status(const Committed& committed, const json::Value& record)> committing;
};

class Node {
 public:
  // `addresses` names every node of the network by index; `state` and `records` are
  // the node's ledger (the records of heights 1 ... state.height). The engine is opened
  // from <directory>/rounds.sqlite by the first step.
  Node(std::size_t index, std::vector<std::string> addresses, std::string directory, crypto::SharedKey key,
       protocol::State state, std::vector<json::Value> records, std::chrono::milliseconds timeout, Clock clock,
       Hooks hooks, std::uint64_t seed);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  void deliver(std::size_t from, Packet packet);
  // One step. An error ends it: a poisoned engine or a storage error (the node would
  // stop and be restarted), a failed restore, or a decided record that does not apply.
  Status step();
  // Forgets everything a restart loses: the engine (rebuilt from its directory by the
  // next step), the inbox, what it knew of its peers.
  void crash();
  // How long the node waits before its next step, as the run loop does: 1 ms after a
  // full intake, 6 ms while a phase is active, 45 ms otherwise.
  std::chrono::milliseconds pause() const;

  std::size_t index() const { return index_; }
  const std::string& address() const { return addresses_[index_]; }
  const protocol::State& state() const { return state_; }
  const std::vector<json::Value>& records() const { return records_; }
  const std::vector<Committed>& committed() const { return committed_; }
  // The engine, while it runs.
  const consensus::Consensus* engine() const { return engine_ ? &*engine_ : nullptr; }

 private:
  struct Head {
    std::uint64_t height = 0;
    std::string tip;
    std::uint64_t round = 0;
  };
  struct Resend {
    std::uint64_t round = 0;
    std::deque<consensus::Message> queue;
  };
  struct Sync {
    std::size_t peer = 0;
    Instant deadline;
  };

  Status handle(std::size_t from, const json::Value& message, Instant now);
  Status take_record(std::size_t from, const json::Value& message);
  void take_head(std::size_t from, const json::Value& message, Instant now);
  void greet(std::size_t peer);
  void resend_snapshots();
  void sync(Instant now);
  Status run_engine(Instant now);
  Status commit(protocol::State next, json::Value record);
  bool synced(std::size_t peer) const;
  json::Value head() const;
  void send(std::size_t to, json::Value message);
  void flood(const json::Value& message);
  void flood_packet(const Packet& packet);
  // The packet {"bft": message}; a message this node signed is reported first.
  Packet outgoing(const consensus::Message& message);

  std::size_t index_;
  std::vector<std::string> addresses_;
  std::string directory_;
  crypto::SharedKey key_;
  protocol::State state_;
  std::vector<json::Value> records_;
  std::vector<Committed> committed_;
  std::chrono::milliseconds timeout_;
  Clock clock_;
  Hooks hooks_;
  testing::Random random_;

  std::optional<consensus::Consensus> engine_;
  std::mutex inbox_lock_;
  std::deque<std::pair<std::size_t, Packet>> inbox_;
  std::map<std::size_t, Head> heads_;
  std::map<std::size_t, Resend> snapshots_;
  std::map<std::size_t, Instant> round_proofs_;
  std::optional<Sync> sync_;
  std::optional<Instant> next_head_;
  std::optional<Instant> next_timeouts_;
  bool more_work_ = false;
};

}  // namespace veloran::simulation
