/*
 * Runs a whole network of nodes in one thread on simulated time, driven by a heap of events. An
 * event is either a node's step or a packet's arrival; the loop takes the earliest, moves the
 * clock to it and runs it, and steps and sends schedule further events. Faults, delays and node
 * seeds come from one seeded generator, so the order of its draws is part of what a seed repeats.
 * Hooks on each node feed checks that collect violations for the report instead of stopping the
 * run.
 */
#include "simulation/network.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "consensus/consensus.h"
#include "lib/json/canonical.h"
#include "simulation/genesis.h"
#include "support/keys.h"

namespace veloran::simulation {

namespace {

// Simulated runs start here (2026-01-01), the genesis time of their ledger.
constexpr std::uint64_t start_time = 1767225600;

// Test keys: validators 0 ... n-1, owners from 100 on, the faucet 99.
constexpr std::size_t faucet_key = 99;
// The key ranges stay apart for up to 99 nodes, whose validators take keys 0 to 98.
constexpr std::size_t first_owner_key = 100;

// Ends the process, because the constructor that calls it has no status to return.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "simulated network: %s\n", what.c_str());
  std::abort();
}

}  // namespace

Network::Network(const Options& options)
    : seed_(options.seed),
      faults_(options.faults),
      random_(options.seed),
      time_(start_time),
      clock_(time_.clock()),
      groups_(options.nodes, 0) {
  // Also for a run that never ends: the seed is all it takes to repeat it.
  std::fprintf(stderr, "simulated network: seed %llu\n", static_cast<unsigned long long>(seed_));
  std::vector<crypto::SharedKey> owners;
  std::vector<crypto::SharedKey> validators;
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < options.nodes; ++i) {
    owners.push_back(testing::test_key(first_owner_key + i));
    validators.push_back(testing::test_key(i));
    addresses.push_back(validators.back()->address());
  }
  const json::Value document = genesis_document(*testing::test_key(faucet_key), owners, validators, start_time);
  for (std::size_t i = 0; i < options.nodes; ++i) {
    directories_.push_back(std::make_unique<testing::TempDir>());
    // Built anew for each node from the one document, so nodes agree on genesis without sharing a
    // state.
    Result<protocol::State> state = genesis_state(document, options.generation);
    if (!state.ok()) die("genesis: " + state.error().message());
    // As a new profile does: the journal is laid down once, then every start opens it.
    Result<consensus::Consensus> made =
        consensus::Consensus::create(directories_[i]->path(), *state, validators[i], options.timeout, clock_);
    if (!made.ok()) die("journal: " + made.error().message());
    Hooks hooks;
    // The hooks keep this pointer and the index, so the network must stay at its address while its
    // nodes live.
    hooks.send = [this, i](std::size_t to, Packet packet) { send(i, to, std::move(packet)); };
    // check_signed looks the node up in nodes_, so this hook may fire only once the node has been
    // added there.
    hooks.signed_message = [this, i](std::uint64_t height, const json::Value& message) {
      check_signed(i, height, message);
    };
    hooks.committing = [this, i](const Committed& committed, const json::Value&) {
      return check_committed(i, committed);
    };
    nodes_.push_back(std::make_unique<Node>(i, addresses, directories_[i]->path(), validators[i],
                                            std::move(state).value(), std::vector<json::Value>{}, options.timeout,
                                            clock_, std::move(hooks), random_.next()));
    // Gives the node its first step, at a drawn delay; from then on run_event schedules the next
    // one after each step.
    schedule(step_of(i, std::chrono::milliseconds(random_.below(45))));
  }
}

// Tests the condition before each event. With a limit of 1000 ms and the next event due at 1200,
// the clock moves to 1000 and the result is false; the event stays queued for a later call. One
// due exactly at 1000 still runs.
bool Network::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const Instant end = clock_.instant() + limit;
  while (!done()) {
    if (queue_.empty() || queue_.front().at > end) {
      if (end > clock_.instant()) time_.advance(end - clock_.instant());
      return false;
    }
    // Moves the earliest event to the back of the vector, where it can be taken off.
    std::pop_heap(queue_.begin(), queue_.end(), Later{});
    const Event event = std::move(queue_.back());
    queue_.pop_back();
    if (event.at > clock_.instant()) time_.advance(event.at - clock_.instant());
    run_event(event);
  }
  return true;
}

// Waits for the slowest node, so one that is cut off or stopped below the height holds the run
// until the limit.
bool Network::run_to_height(std::uint64_t height, std::chrono::milliseconds limit) {
  return run_until([&] { return lowest_height() >= height; }, limit);
}

// Nodes in no group are isolated. Of four nodes, {{0, 1}, {2}} gives 0, 0, 1, -1, so node 3
// reaches nobody. Only sending checks the groups: packets already queued still arrive.
void Network::partition(const std::vector<std::vector<std::size_t>>& groups) {
  std::fill(groups_.begin(), groups_.end(), -1);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t node : groups[g]) groups_[node] = static_cast<int>(g);
  }
}

void Network::heal() { std::fill(groups_.begin(), groups_.end(), 0); }

void Network::crash(std::size_t i) {
  nodes_[i]->crash();
  ++restarts_;
  // Its sessions come back: both sides greet each other.
  for (std::size_t peer = 0; peer < nodes_.size(); ++peer) {
    if (peer == i) continue;
    // A null packet stands for the greeting. It skips the pass_ filter but is still subject to
    // partitions, loss and delay.
    send(i, peer, nullptr);
    send(peer, i, nullptr);
  }
}

// Without nodes this is UINT64_MAX, so any height counts as reached.
std::uint64_t Network::lowest_height() const {
  std::uint64_t lowest = UINT64_MAX;
  for (const auto& node : nodes_) lowest = std::min(lowest, node->state().height);
  return lowest;
}

std::string Network::report() const {
  std::string text = "seed " + std::to_string(seed_) + " (VELORAN_SEED repeats it), " + std::to_string(restarts_) +
                     " restarts, heights";
  for (const auto& node : nodes_) {
    text += " " + std::to_string(node->state().height);
    // A node without an engine shows its height alone; one with an engine at height 12, round 0
    // shows 12/r0.
    if (node->engine() != nullptr) {
      text += "/r" + std::to_string(node->engine()->round());
      // Being set is enough, whatever the value.
      if (std::getenv("VELORAN_DEBUG")) {
        text += "/" + std::string(node->engine()->phase()) + " started " + std::to_string(node->engine()->round_started().has_value()) + " slots";
        for (const auto& [k, v] : *consensus::member(node->engine()->checkpoint(), "signed").as_object()) {
          text += " " + k + (v.find("signature") ? "+" : "-");
        }
        text += " msgs " + std::to_string(node->engine()->messages().size()) + "\n";
      }
    }
  }
  for (const std::string& violation : violations_) text += "\n  " + violation;
  return text;
}

Network::Event Network::step_of(std::size_t node, std::chrono::milliseconds after) const {
  Event event;
  event.at = clock_.instant() + after;
  event.node = node;
  event.step = true;
  return event;
}

void Network::schedule(Event event) {
  // Numbers events in the order they were scheduled, replacing whatever the caller left in the
  // field.
  event.sequence = sequence_++;
  queue_.push_back(std::move(event));
  std::push_heap(queue_.begin(), queue_.end(), Later{});
}

// The sign test matters: two isolated nodes both hold -1 and would otherwise match.
bool Network::connected(std::size_t a, std::size_t b) const { return groups_[a] >= 0 && groups_[a] == groups_[b]; }

// A blocked packet draws nothing from the generator. Otherwise loss is drawn first, then
// duplication, then a delay for each copy, so copies and successive packets can overtake one
// another. Reordering these draws changes what every seed replays.
void Network::send(std::size_t from, std::size_t to, Packet packet) {
  if (!connected(from, to) || (pass_ && packet != nullptr && !pass_(from, to, *packet))) return;
  if (random_.chance(faults_.loss)) return;
  const int copies = random_.chance(faults_.duplicates) ? 2 : 1;
  for (int copy = 0; copy < copies; ++copy) {
    const auto delay = std::chrono::milliseconds(random_.between(
        static_cast<std::uint64_t>(faults_.min_delay.count()), static_cast<std::uint64_t>(faults_.max_delay.count())));
    schedule(Event{clock_.instant() + delay, 0, to, false, from, packet});
  }
}

void Network::run_event(const Event& event) {
  Node& node = *nodes_[event.node];
  if (!event.step) {
    node.deliver(event.from, event.packet);
    return;
  }
  // A stopped node takes no further steps, though packets are still delivered to it.
  if (stopped_.contains(event.node)) return;
  Status stepped = node.step();
  if (!stepped.ok()) {
    const consensus::Consensus* engine = node.engine();
    // Storage errors and a poisoned engine count as crashes the node must survive: it restarts and
    // keeps stepping. Any other error is a violation and stops it for good.
    if (stepped.error().is_storage() || (engine != nullptr && engine->poisoned())) {
      crash(event.node);
    } else {
      violations_.push_back("node " + std::to_string(event.node) + " stopped: " + stepped.error().message());
      stopped_.insert(event.node);
      return;
    }
  }
  // Reached after a good step and after a crash alike, so a running node keeps one step pending.
  // crash itself schedules none.
  schedule(step_of(event.node, node.pause()));
}

// The slot is address, height, round and kind. The first text signed for it is kept here, outside
// the node, so a restart does not forget it. Signing the same content again is allowed; different
// content is a violation.
void Network::check_signed(std::size_t node, std::uint64_t height, const json::Value& message) {
  json::Value unsigned_message = message;
  // Without the signature, two signings of the same content compare equal even if their signature
  // bytes differ.
  unsigned_message.as_object()->erase("signature");
  const std::string round = std::to_string(consensus::member(message, "round").as_u64().value_or(0));
  const auto slot = std::make_tuple(nodes_[node]->address(), height, consensus::member(message, "round").as_u64().value_or(0),
                                    *consensus::member(message, "kind").as_string());
  const std::string text = canonical(unsigned_message);
  const auto [entry, fresh] = signed_.try_emplace(slot, text);
  if (!fresh && entry->second != text) {
    violations_.push_back("node " + std::to_string(node) + " signed two " + std::get<3>(slot) + " messages at height " +
                          std::to_string(height) + " round " + round);
  }
}

// The first node to commit a height sets the value the others are held to, and committing it again
// after a restart passes. A mismatch is only recorded; the node is told to go on.
Status Network::check_committed(std::size_t node, const Committed& committed) {
  const auto [entry, fresh] = committed_.try_emplace(committed.height, committed.value);
  if (!fresh && entry->second != committed.value) {
    violations_.push_back("node " + std::to_string(node) + " committed another block at height " +
                          std::to_string(committed.height));
  }
  return {};
}

}  // namespace veloran::simulation
