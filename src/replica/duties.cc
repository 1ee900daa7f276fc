// The second half of the node step: the periodic duties, in their fixed order.
#include <algorithm>
#include <cstdint>

#include "protocol/values.h"
#include "replica/node.h"

namespace veloran::replica {

namespace {

// Null and other values that are not objects give false, so a missing value is not taken for an
// empty one.
bool is_empty_object(const json::Value& value) {
  const json::Object* members = value.as_object();
  return members != nullptr && members->empty();
}

// {"bft": message}, copied once: an initializer list would copy a 10 MB proposal twice.
json::Value bft_message(const consensus::Message& message) {
  json::Object wrapped;
  wrapped.set("bft", *message);
  return wrapped;
}

}  // namespace

// Only draws_ carries over between calls; the mixing below works on a copy, so the same starting
// value repeats the same sequence.
std::uint64_t Node::draw() {
  // SplitMix64: the choice only spreads requests over the peers ahead.
  std::uint64_t z = (draws_ += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// `current` must be sorted, since membership is tested by binary search.
void Node::forget_departed(const std::vector<std::string>& current) {
  const auto connected = [&](const std::string& peer) { return std::binary_search(current.begin(), current.end(), peer); };
  std::erase_if(heads, [&](const auto& entry) { return !connected(entry.first); });
  std::erase_if(round_proofs, [&](const auto& entry) { return !connected(entry.first); });
}

// Queued consensus messages for peers that caught up, up to 32 each per step; a queue
// whose round or head is no longer this node's goes unsent.
void Node::resend_snapshots() {
  for (auto entry = snapshots.begin(); entry != snapshots.end();) {
    const auto& [peer, snapshot] = *entry;
    const auto announced = heads.find(peer);
    // A departed peer has no entry in heads any more, so its queue is dropped here as well.
    if (snapshot.round != consensus.round() || announced == heads.end() || announced->second.tip != state.tip) {
      entry = snapshots.erase(entry);
      continue;
    }
    std::deque<consensus::Message>& queue = entry->second.queue;
    for (std::size_t sent = 0; sent < snapshot_burst && !queue.empty(); ++sent) {
      // The message is popped only after a successful send. A refused one stays at the front,
      // which keeps the order, and is tried again on a later step.
      if (!mesh.send(peer, bft_message(queue.front()))) break;
      queue.pop_front();
    }
    entry = queue.empty() ? snapshots.erase(entry) : std::next(entry);
  }
}

// Keeps one block request open towards a peer that announced a greater height; gives
// whether some peer is ahead.
bool Node::request_block(const std::vector<std::string>& current, Instant now) {
  // The peer's announced head goes together with the request; otherwise the draw below could pick
  // the same silent peer again at once.
  if (sync && (!std::binary_search(current.begin(), current.end(), sync->peer) || now >= sync->deadline)) {
    heads.erase(sync->peer);
    sync.reset();
  }
  std::vector<const std::string*> ahead;
  for (const auto& [peer, announced] : heads) {
    if (announced.height > state.height) ahead.push_back(&peer);
  }
  if (ahead.empty()) return false;
  const std::string& candidate = *ahead[draw() % ahead.size()];
  // The request counts as open only if the send succeeded, so after a failure the next step draws
  // a peer afresh.
  if (!sync && mesh.send(candidate, json::Object{{"get", state.height + 1}})) {
    sync = Sync{candidate, now + sync_deadline};
  }
  return true;
}

std::vector<std::string> Node::ready_peers() const {
  std::vector<std::string> ready;
  for (std::string& peer : mesh.peers()) {
    if (state.validators.contains(peer) && synced(peer)) ready.push_back(std::move(peer));
  }
  return ready;
}

// Settles peers and requests first, then chooses an action, then ticks consensus, and finally
// commits a decision or publishes light data. The order of the choices is their priority: a
// removal replaces the pooled operation or ballot, a registry item replaces either, and a branch
// may replace only plain actions. A duty that returns an error ends the step, and the later ones
// do not run.
Status Node::duties() {
  const Instant now = clock.instant();
  const std::vector<std::string> current = mesh.peers();
  pairing.prune(current, now);
  // Must precede the resend, which relies on heads holding connected peers only.
  forget_departed(current);
  resend_snapshots();

  if (now >= next_head) {
    mesh.flood(head(), false);
    next_head = now + head_every;
  }

  const bool peer_ahead = request_block(current, now);
  const std::vector<std::string> ready = ready_peers();

  // What the next block should carry if this node proposes it.
  std::optional<json::Value> action;
  if (const json::Value* pooled = operation()) {
    action = *pooled;
    if (now >= next_resend) {
      mesh.flood(json::Object{{"tx", *pooled}}, false);
      next_resend = now + resend_every;
    }
  } else {
    action = upgrade_ballot(state, settings);
  }

  const std::uint64_t unix_now = clock.now();
  if (state.activity && (!peer_ahead || !ready.empty())) {
    VL_TRY(responses.publish(state, *profile.identity, mesh.send, ready, unix_now));
  }
  const json::Value collected = responses.activity();
  if (std::optional<json::Value> removal = responses.removal(state)) action = std::move(removal);

  if (!action) {
    const bool leaked_last = (state.protocol == protocol::Generation::v5 || state.registry_enabled()) &&
                             state.last_leak_height == state.height;
    // A clock behind the last block gives 0 instead of wrapping past the interval.
    const std::uint64_t since = unix_now > state.time ? unix_now - state.time : 0;
    const bool round_under_way = !consensus.phase().empty() && !is_empty_object(collected);
    // An empty object asks for a block without an operation. If none of these reasons holds, the
    // action stays unset and the engine's tick receives null.
    if (index.follow_up || leaked_last || since >= settings.interval || round_under_way) action = json::Object{};
  }
  if (std::optional<json::Value> registry = responses.registry(state, unix_now)) action = std::move(registry);

  std::optional<json::Value> preferred;
  if (branches) {
    VL_TRY(branches->tick(ledger, mesh.send, ready, pool, consensus.phase() == "timeout"));
    // Removals, registry items, ballots and other non-transfer operations keep their place; only a
    // missing action, a transfer or an empty block gives way to a branch.
    if (!action || protocol::is_transfer(*action) || is_empty_object(*action)) {
      if (std::optional<json::Value> block = branches->preferred()) {
        action = protocol::member_or_null(*block, "action");
        // When collected activity meets a closing period, the branch block's action is still used
        // but the block itself is not offered as preferred. Both reads come before the move below,
        // which empties the block.
        const bool closing = !is_empty_object(collected) && branches->closing_period(*block);
        if (!closing) preferred = std::move(block);
      } else if (!branches->rebase().empty()) {
        action = branches->rebase().begin()->second;
      }
    }
  }

  if (state.batch_enabled() && action && protocol::is_transfer(*action)) {
    VL_ASSIGN(const std::string leader, consensus.state().leader(consensus.round()));
    const bool rebased = branches && !branches->rebase().empty();
    // A batch is assembled only by the round's leader, with no block pending and nothing taken
    // from a branch.
    if (leader == own() && consensus.pending_block() == nullptr && !preferred && !rebased) {
      const json::Value* pooled = operation();
      // Confirms that the action is still the pool's next operation, so a transfer that came from
      // elsewhere is not swapped for a batch.
      if (pooled != nullptr && *pooled == *action) {
        VL_ASSIGN(action, state.select_transfers(pool));
      }
    }
  }

  // The engine's messages go to every session in their order, its own proposal as soon
  // as it is signed.
  const consensus::Outlet publish = [this](std::vector<consensus::Message> messages) {
    for (const consensus::Message& message : messages) {
      mesh.flood(bft_message(message), false);
    }
  };
  VL_ASSIGN(std::optional<json::Value> decision,
            consensus.tick(action ? &*action : nullptr, collected, preferred ? &*preferred : nullptr, publish));

  if (consensus::timed(state) && !consensus.phase().empty() && now >= next_timeouts) {
    next_timeouts = now + timeouts_every;
    for (const json::Value& timeout : consensus.local_timeouts()) {
      mesh.flood(json::Object{{"bft", timeout}}, false);
    }
  }
  // Drained before the decision is handled, so these messages go out even if accept or commit
  // fails.
  publish(consensus.drain());

  if (!decision) {
    if (peer_ahead && ready.empty()) return {};
    return index.light.publish(state, profile.identity, mesh.send, ready);
  }
  // The clock is read anew, since unix_now dates from before the tick.
  VL_ASSIGN(protocol::State next, state.accept(*decision, clock.now()));
  return commit(std::move(next), std::move(*decision));
}

}  // namespace veloran::replica
