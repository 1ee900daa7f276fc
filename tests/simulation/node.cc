/*
 * Runs one validator around a round engine, one step() at a time. deliver() queues packets; a step
 * opens the engine if there is none, handles a batch of the queue, then resends, announces its
 * head, syncs and ticks the engine. A block fetched from a peer and a block decided here both end
 * in commit(), which moves the ledger, clears the bookkeeping of the old height and advances the
 * engine. Everything outgoing passes through hooks_.send, and only the inbox is locked.
 */
#include "simulation/node.h"

#include <algorithm>

namespace veloran::simulation {

namespace {

using consensus::member;

constexpr std::size_t intake_limit = 64;
// Per peer and step: a snapshot of 70 messages leaves as 32, 32 and 6 over three steps.
constexpr std::size_t resend_limit = 32;
constexpr std::chrono::seconds head_interval{3};
constexpr std::chrono::seconds timeouts_interval{15};
constexpr std::chrono::seconds round_proof_interval{10};
constexpr std::chrono::seconds sync_deadline{8};

// The only key of a one-key object, or nullptr.
const json::Object::Member* single(const json::Value& message) {
  const json::Object* object = message.as_object();
  return object != nullptr && object->size() == 1 ? &object->at_index(0) : nullptr;
}

}  // namespace

Node::Node(std::size_t index, std::vector<std::string> addresses, std::string directory, crypto::SharedKey key,
           protocol::State state, std::vector<json::Value> records, std::chrono::milliseconds timeout, Clock clock,
           Hooks hooks, std::uint64_t seed)
    : index_(index),
      addresses_(std::move(addresses)),
      directory_(std::move(directory)),
      key_(std::move(key)),
      state_(std::move(state)),
      records_(std::move(records)),
      timeout_(timeout),
      clock_(std::move(clock)),
      hooks_(std::move(hooks)),
      random_(seed) {}

void Node::deliver(std::size_t from, Packet packet) {
  const std::lock_guard hold(inbox_lock_);
  inbox_.emplace_back(from, std::move(packet));
}

// The ledger, its records and the random generator stay, so the next step opens the engine on the
// height already committed.
void Node::crash() {
  engine_.reset();
  {
    const std::lock_guard hold(inbox_lock_);
    inbox_.clear();
  }
  heads_.clear();
  snapshots_.clear();
  round_proofs_.clear();
  sync_.reset();
  next_head_.reset();
  next_timeouts_.reset();
  more_work_ = false;
}

std::chrono::milliseconds Node::pause() const {
  if (more_work_) return std::chrono::milliseconds(1);
  if (engine_ && !engine_->phase().empty()) return std::chrono::milliseconds(6);
  return std::chrono::milliseconds(45);
}

Status Node::step() {
  if (!engine_) {
    VL_ASSIGN(consensus::Consensus opened, consensus::Consensus::open(directory_, state_, key_, timeout_, clock_));
    engine_.emplace(std::move(opened));
  }
  const Instant now = clock_.instant();
  std::deque<std::pair<std::size_t, Packet>> intake;
  {
    // Held only while packets move out of the inbox. They are handled unlocked, so deliver() does
    // not wait for the engine.
    const std::lock_guard hold(inbox_lock_);
    const std::size_t count = std::min(inbox_.size(), intake_limit);
    intake.assign(std::make_move_iterator(inbox_.begin()), std::make_move_iterator(inbox_.begin() + count));
    inbox_.erase(inbox_.begin(), inbox_.begin() + count);
  }
  const std::size_t taken = intake.size();
  for (auto& [from, packet] : intake) {
    if (packet == nullptr) {
      greet(from);
      continue;
    }
    Status handled = handle(from, *packet, now);
    // As the node's error policy: only a broken engine or storage ends the step.
    if (!handled.ok() && (engine_->poisoned() || handled.error().is_storage())) return handled;
  }
  // A full batch may have left packets behind, so pause() turns short. With exactly 64 waiting
  // this costs just one early step.
  more_work_ = taken == intake_limit;
  resend_snapshots();
  // Unset after a restart or a commit, so a new height is announced without waiting out the 3 s. A
  // commit made while handling the batch is announced in this same step, one made by run_engine()
  // in the next.
  if (!next_head_ || now >= *next_head_) {
    flood(head());
    next_head_ = now + head_interval;
  }
  sync(now);
  return run_engine(now);
}

Status Node::handle(std::size_t from, const json::Value& message, Instant now) {
  if (message.find("record") != nullptr) return take_record(from, message);
  // Looked up by key before single() is asked, because a head carries two or three keys and would
  // be refused there.
  if (message.find("head") != nullptr) {
    take_head(from, message, now);
    return {};
  }
  const json::Object::Member* entry = single(message);
  if (entry == nullptr) return fail("packet");
  const auto& [kind, payload] = *entry;
  if (kind == "get") {
    const std::optional<std::uint64_t> height = payload.as_u64();
    // Heights start at 1 and the vector at 0: a request for height 5 reads records_[4]. Height 0
    // and heights above the ledger are refused.
    if (!height || *height == 0 || *height > records_.size()) return fail("height");
    send(from, json::Object{{"record", records_[*height - 1]}});
    return {};
  }
  const bool validator = state_.validators.contains(addresses_[from]);
  if (kind == "bft" && validator) return engine_->receive(payload);
  if (kind == "round_proof" && validator) return engine_->catch_up(payload);
  return fail("packet");
}

Status Node::take_record(std::size_t from, const json::Value& message) {
  const json::Object::Member* entry = single(message);
  // Only the peer asked by sync() may supply a record. An answer that comes after the deadline or
  // after another commit finds no open request and is dropped without an error.
  if (!sync_ || sync_->peer != from || entry == nullptr) return {};
  Result<protocol::State> next = state_.accept(entry->second, clock_.now());
  if (!next.ok()) {
    // The record does not apply: forgetting the peer's head keeps sync() from choosing it again
    // until it announces a new one.
    sync_.reset();
    heads_.erase(from);
    return {};
  }
  return commit(std::move(next).value(), entry->second);
}

void Node::take_head(std::size_t from, const json::Value& message, Instant now) {
  const std::optional<std::uint64_t> height = member(message, "head").as_u64();
  const std::string* tip = member(message, "tip").as_string();
  if (!height || tip == nullptr) return;
  Head announced{*height, *tip, member(message, "round").as_u64().value_or(0)};
  const auto replaced = heads_.find(from);
  // The round is not compared, so a peer that repeats its height and tip from a later round is not
  // queued a second snapshot.
  const bool known = replaced != heads_.end() && replaced->second.height == announced.height &&
                     replaced->second.tip == announced.tip;
  heads_[from] = std::move(announced);
  if (!synced(from)) return;

  const bool recovery_rules = state_.leak_enabled() || state_.protocol == protocol::Generation::v4;
  // With the engine in round 5, a validator announcing round 2 gets the proof; one announcing
  // round 5 or more does not. An announcement without a round counts as round 0.
  if (recovery_rules && engine_->round() > heads_[from].round && state_.validators.contains(addresses_[from])) {
    const auto due = round_proofs_.find(from);
    if (due == round_proofs_.end() || now >= due->second) {
      // Set before the engine is asked, so an empty answer also waits 10 s before the next try.
      round_proofs_[from] = now + round_proof_interval;
      if (std::optional<json::Value> proof = engine_->round_proof()) {
        send(from, json::Object{{"round_proof", std::move(*proof)}});
      }
    }
  }
  if (known) return;
  std::vector<consensus::Message> messages = engine_->snapshot();
  snapshots_[from] = Resend{engine_->round(), std::deque<consensus::Message>(messages.begin(), messages.end())};
}

// With its old head forgotten, the peer's next announcement counts as new, and take_head() queues
// the snapshot again even if the tip has not changed.
void Node::greet(std::size_t peer) {
  heads_.erase(peer);
  snapshots_.erase(peer);
  send(peer, head());
}

void Node::resend_snapshots() {
  for (auto it = snapshots_.begin(); it != snapshots_.end();) {
    const auto peer_head = heads_.find(it->first);
    // A queue is worth sending only while the engine is still in the round it was taken from and
    // the peer still stands on this node's tip.
    if (it->second.round != engine_->round() || peer_head == heads_.end() || peer_head->second.tip != state_.tip) {
      it = snapshots_.erase(it);
      continue;
    }
    std::deque<consensus::Message>& queue = it->second.queue;
    for (std::size_t sent = 0; sent < resend_limit && !queue.empty(); ++sent) {
      hooks_.send(it->first, outgoing(queue.front()));
      queue.pop_front();
    }
    it = queue.empty() ? snapshots_.erase(it) : std::next(it);
  }
}

void Node::sync(Instant now) {
  // The peer did not bring a block in time. Dropping its head lets the next request go to another
  // peer, until it announces itself again.
  if (sync_ && now >= sync_->deadline) {
    heads_.erase(sync_->peer);
    sync_.reset();
  }
  std::vector<std::size_t> ahead;
  for (const auto& [peer, announced] : heads_) {
    if (announced.height > state_.height) ahead.push_back(peer);
  }
  if (ahead.empty()) return;
  // Drawn even while a request is open. Moving the draw below that check would change the random
  // sequence, and with it the run a seed gives.
  const std::size_t chosen = ahead[random_.below(ahead.size())];
  if (sync_) return;
  // One height at a time, since commit() closes the request: at height 5 with peers at 8, this
  // asks for 6, 7 and 8 in turn, each from a newly drawn peer.
  send(chosen, json::Object{{"get", state_.height + 1}});
  sync_ = Sync{chosen, now + sync_deadline};
}

Status Node::run_engine(Instant now) {
  const json::Value action = json::Object{};
  const json::Value activity = json::Object{};
  VL_ASSIGN(std::optional<json::Value> decided, engine_->tick(&action, activity, nullptr));
  if (consensus::timed(state_) && !engine_->phase().empty() && (!next_timeouts_ || now >= *next_timeouts_)) {
    next_timeouts_ = now + timeouts_interval;
    for (json::Value& timeout : engine_->local_timeouts()) {
      flood_packet(outgoing(std::make_shared<const json::Value>(std::move(timeout))));
    }
  }
  // Must go out before commit(): outgoing() reports messages under state_.height + 1, which would
  // be one too high once the ledger has moved.
  for (const consensus::Message& message : engine_->drain()) flood_packet(outgoing(message));
  if (!decided) return {};
  VL_ASSIGN(protocol::State next, state_.accept(*decided, clock_.now()));
  return commit(std::move(next), std::move(*decided));
}

Status Node::commit(protocol::State next, json::Value record) {
  Committed committed{next.height, member(record, "round").as_u64().value_or(0), next.tip};
  // Runs before any member changes, so a failing hook leaves the ledger and records at the old
  // height.
  if (hooks_.committing) VL_TRY(hooks_.committing(committed, record));
  records_.push_back(std::move(record));
  committed_.push_back(std::move(committed));
  state_ = std::move(next);
  snapshots_.clear();
  round_proofs_.clear();
  sync_.reset();
  next_head_.reset();
  // Last, because the engine is handed the ledger state just stored. heads_ is kept, so sync() can
  // go on to the next height at once.
  return engine_->advance(state_);
}

bool Node::synced(std::size_t peer) const {
  const auto found = heads_.find(peer);
  return found != heads_.end() && found->second.height == state_.height && found->second.tip == state_.tip;
}

json::Value Node::head() const {
  json::Object announcement{{"head", state_.height}, {"tip", state_.tip}};
  if (consensus::timed(state_)) announcement.set("round", engine_->round());
  return announcement;
}

void Node::send(std::size_t to, json::Value message) {
  hooks_.send(to, std::make_shared<const json::Value>(std::move(message)));
}

void Node::flood(const json::Value& message) { flood_packet(std::make_shared<const json::Value>(message)); }

void Node::flood_packet(const Packet& packet) {
  for (std::size_t peer = 0; peer < addresses_.size(); ++peer) {
    if (peer != index_) hooks_.send(peer, packet);
  }
}

Packet Node::outgoing(const consensus::Message& message) {
  if (hooks_.signed_message) {
    const std::uint64_t round = member(*message, "round").as_u64().value_or(0);
    bool own = member(*message, "voter") == json::Value(address());
    // A proposal is attributed through the round's leader, other kinds through their voter field.
    // If no leader can be determined, the proposal is not reported.
    if (member(*message, "kind") == json::Value("proposal")) {
      const Result<std::string> leader = state_.leader(round);
      own = leader.ok() && *leader == address();
    }
    if (own) hooks_.signed_message(state_.height + 1, *message);
  }
  return std::make_shared<const json::Value>(json::Object{{"bft", *message}});
}

}  // namespace veloran::simulation
