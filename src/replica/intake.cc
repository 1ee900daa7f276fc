// The first half of the node step: peer messages in, dispatched by kind.
#include <utility>

#include "lib/limits.h"
#include "lib/message.h"
#include "lib/worker_pool.h"
#include "protocol/values.h"
#include "replica/ledger.h"
#include "replica/node.h"
#include "wire/shape.h"

namespace veloran::replica {

namespace {

using protocol::member_or_null;

// The operation of a message that is exactly {"tx": operation}, else null.
const json::Value* carried_operation(const json::Value& message) {
  const json::Object* members = message.as_object();
  if (members == nullptr || members->size() != 1) return nullptr;
  return members->find("tx");
}

}  // namespace

// The operations the peers sent, readied for admission side by side on the worker pool
// (their identifiers hashed, payments' signatures checked into the payment cache); the
// admissions themselves then run one by one in the order received, as ever.
std::vector<std::optional<Admission>> Node::prepare_admissions(const std::vector<Delivery>& messages) const {
  std::vector<std::optional<Admission>> prepared(messages.size());
  std::vector<std::size_t> carrying;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (carried_operation(messages[i].second) != nullptr) carrying.push_back(i);
  }
  const auto ready = [&](std::size_t k) -> Status {
    const std::size_t i = carrying[k];
    prepared[i] = prepare_admission(state, *carried_operation(messages[i].second));
    return {};
  };
  if (carrying.size() > 1) {
    (void)WorkerPool::shared().run(carrying.size(), ready);
  } else if (!carrying.empty()) {
    (void)ready(0);
  }
  return prepared;
}

// Only a broken engine or storage stops the node; a bad message is the sender's.
bool Node::ends_step(const Error& error) const {
  return failure || consensus.poisoned() || storage_error(error);
}

// Consecutive operations from peers, admitted in their order in one transaction: each
// is tracked and flooded only once the rows of all are durable. An error that ends the
// step before the COMMIT leaves nothing of the run stored: its operations leave the
// pool map again, and as the branch engine's queue cannot be rolled back, a run that
// deferred to it leaves the node refusing to go on, as after a failed commit.
Status Node::admit_run(const std::vector<Delivery>& messages, const std::vector<std::optional<Admission>>& prepared,
                       std::size_t begin, std::size_t end) {
  VL_ASSIGN(sqlite::Transaction transaction, sqlite::Transaction::begin(ledger, "BEGIN DEFERRED"));
  std::vector<Staged> left;
  const auto stop = [&](Error error) -> Status {
    for (const Staged& staged : left) {
      if (staged.pooled) pool.erase(staged.id);
      else failure = error;
    }
    return error;
  };
  for (std::size_t i = begin; i < end; ++i) {
    std::optional<Staged> staged;
    Result<json::Value> receipt = stage(*carried_operation(messages[i].second), *prepared[i], staged);
    if (!receipt.ok() && ends_step(receipt.error())) return stop(std::move(receipt).error());
    if (staged) left.push_back(std::move(*staged));
  }
  if (Status committed = transaction.commit(); !committed.ok()) return stop(std::move(committed).error());
  for (const Staged& staged : left) {
    Status done = finish(staged);
    if (!done.ok() && ends_step(done.error())) return done;
  }
  return {};
}

Result<bool> Node::tick() {
  if (failure) return *failure;
  std::vector<Delivery> messages = mesh.poll(intake_limit);
  const bool more_work = messages.size() == intake_limit;
  const std::vector<std::optional<Admission>> prepared = prepare_admissions(messages);
  for (std::size_t i = 0; i < messages.size();) {
    if (prepared[i]) {
      std::size_t end = i + 1;
      while (end < messages.size() && prepared[end]) ++end;
      VL_TRY(admit_run(messages, prepared, i, end));
      i = end;
      continue;
    }
    auto& [peer, message] = messages[i++];
    Status taken = receive(peer, std::move(message));
    if (!taken.ok() && ends_step(taken.error())) return std::move(taken).error();
  }
  VL_TRY(duties());
  return more_work;
}

Status Node::receive(const std::string& peer, json::Value message) {
  if (message.is_null()) {
    greet(peer);
    return {};
  }
  json::Object* members = message.as_object();
  if (members == nullptr) return fail("packet");
  if (members->contains("record")) return take_record(peer, std::move(message));
  if (members->contains("head")) return take_head(peer, message);
  if (members->size() != 1) return fail("packet");
  std::string kind = members->at_index(0).first;
  json::Value payload = std::move(*members->find(kind));
  return dispatch(peer, kind, std::move(payload));
}

// The answer to this node's block request; anything else carrying a record is ignored.
Status Node::take_record(const std::string& peer, json::Value message) {
  if (!sync || sync->peer != peer || message.as_object()->size() != 1) return {};
  json::Value record = std::move(*message.as_object()->find("record"));
  Result<protocol::State> next = state.accept(record, clock.now());
  if (!next.ok()) {
    // A peer that answers with a block this node refuses is not asked again until it
    // announces its head anew.
    sync.reset();
    heads.erase(peer);
    return {};
  }
  return commit(std::move(next).value(), std::move(record));
}

// A fresh session: forget what was known of the peer and greet it with this head.
void Node::greet(const std::string& peer) {
  pairing.drop_offer(peer);
  heads.erase(peer);
  snapshots.erase(peer);
  index.light.reconnect(peer);
  if (branches) branches->reconnect(peer);
  responses.reconnect(peer);
  (void)mesh.send(peer, head());
}

Status Node::take_head(const std::string& peer, const json::Value& message) {
  const std::optional<std::uint64_t> height = member_or_null(message, "head").as_u64();
  if (!height) return fail("height");
  const std::string* tip = member_or_null(message, "tip").as_string();
  if (tip == nullptr) return fail("tip");
  VL_TRY(identifier(*tip));
  std::uint64_t announced_round = 0;
  std::size_t expected_keys = 2;
  if (const json::Value* round = message.find("round")) {
    const std::optional<std::uint64_t> value = round->as_u64();
    if (!value) return fail("round");
    if (*value > max_round) return fail("head");
    announced_round = *value;
    expected_keys = 3;
  }
  if (message.as_object()->size() != expected_keys) return fail("head");

  std::optional<Head> replaced;
  if (auto found = heads.find(peer); found != heads.end()) replaced = found->second;
  heads.insert_or_assign(peer, Head{*height, *tip});
  if (!synced(peer)) return {};

  // A synced validator still in an older round gets the proof of this one, at most
  // once per 10 s whether or not there is a proof to give.
  const bool proves_rounds = state.leak_enabled() || state.protocol == protocol::Generation::v4;
  if (proves_rounds && consensus.round() > announced_round && state.validators.contains(peer)) {
    const Instant now = clock.instant();
    const auto due = round_proofs.find(peer);
    if (due == round_proofs.end() || now >= due->second) {
      round_proofs.insert_or_assign(peer, now + round_proof_every);
      if (std::optional<json::Value> proof = consensus.round_proof()) {
        (void)mesh.send(peer, json::Object{{"round_proof", std::move(*proof)}});
      }
    }
  }

  if (replaced && *replaced == Head{*height, *tip}) return {};
  // The peer has just reached this head: the current round's messages and a few
  // pooled operations follow.
  std::vector<consensus::Message> messages = consensus.snapshot();
  snapshots.insert_or_assign(peer, Snapshot{consensus.round(), {messages.begin(), messages.end()}});
  std::size_t sent = 0;
  for (const auto& [tx, operation] : pool) {
    if (sent++ == greeting_operations) break;
    (void)mesh.send(peer, json::Object{{"tx", operation}});
  }
  return {};
}

Status Node::dispatch(const std::string& peer, const std::string& kind, json::Value payload) {
  if (kind == "tx") {
    VL_TRY(enqueue(payload));
    return {};
  }
  if (kind == "get") {
    const std::optional<std::uint64_t> height = payload.as_u64();
    if (!height) return fail("height");
    VL_ASSIGN(json::Value stored, record(*height));
    (void)mesh.send(peer, json::Object{{"record", std::move(stored)}});
    return {};
  }
  if (kind == "bft" || kind == "round_proof") {
    if (!state.validators.contains(peer)) return fail("packet");
    return kind == "bft" ? consensus.receive(std::move(payload)) : consensus.catch_up(payload);
  }
  if (kind == "link") {
    VL_TRY(wire::fields(payload, {"action", "mac"}));
    return take_link(peer, payload);
  }
  if (kind == "offer") {
    if (!settings.staking_gateway || !state.staking_enabled() || !synced(peer)) return fail("stale");
    VL_TRY(wire::fields(payload, {"tag", "validator", "previous"}));
    return take_offer(peer, payload);
  }
  if (kind == "light") return index.light.receive(state, peer, payload);
  if (kind == "activity" || kind == "readiness") return responses.receive(state, peer, kind, payload);
  if (kind == "branch") {
    if (!branches) return fail("version");
    return branches->receive(ledger, mesh.send, peer, payload);
  }
  return fail("packet");
}

bool Node::synced(std::string_view peer) const {
  const auto found = heads.find(peer);
  return found != heads.end() && found->second.height == state.height && found->second.tip == state.tip;
}

json::Value Node::head() const {
  json::Object announcement{{"head", state.height}, {"tip", state.tip}};
  if (consensus::timed(state)) announcement.set("round", consensus.round());
  return announcement;
}

}  // namespace veloran::replica
