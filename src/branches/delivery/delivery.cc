// Proposing in the node's own slots, its head votes, and delivery to the peers.
#include "branches/delivery/delivery.h"

#include <algorithm>
#include <charconv>

#include "branches/branches.h"
#include "crypto/address.h"
#include "lib/message.h"
#include "protocol/values.h"

namespace veloran::branches {

namespace delivery {

// Adding 31 before dividing rounds up: 32 validators give 1 group, 33 give 2, and 2000 would give
// 63 but are held at 32. The lower bound of 1 covers zero validators, since in_vote_turn divides
// by the result.
std::uint64_t vote_groups(std::size_t validators) {
  return std::clamp<std::uint64_t>((validators + 31) / 32, 1, 32);
}

// Sixteen hexadecimal digits fit exactly in the 64 bits of `mine`. With 40 validators there are 2
// groups, so an identifier whose leading digits read as the number 11 falls in group 1 and has its
// turn in odd slots.
bool in_vote_turn(std::size_t validators, std::string_view own, std::uint64_t slot) {
  std::uint64_t mine = 0;
  const std::string_view digits = own.substr(0, 16);
  std::from_chars(digits.data(), digits.data() + digits.size(), mine, 16);
  const std::uint64_t groups = vote_groups(validators);
  return slot % groups == mine % groups;
}

}  // namespace delivery

namespace {

using protocol::member_or_null;

json::Value wrapped(json::Value message) { return json::Object{{"branch", std::move(message)}}; }

}  // namespace

Status Branches::tick(sqlite::Database& ledger, const Send& send, const std::vector<std::string>& peers,
                      const Pool& pool, bool may_propose) {
  // Runs before deliver so that a block or vote made in this pass can also go out in it. Slots
  // follow clock_.now(), while resend times follow clock_.instant().
  VL_TRY(propose_and_vote(ledger, pool, may_propose, clock_.now()));
  // Existing deliveries keep the pass going even with an empty path, so that deliver can still
  // drop peers that are gone.
  if (deliveries_.empty() && choice_.path().empty()) return {};
  return deliver(ledger, send, peers, clock_.instant());
}

Status Branches::propose_and_vote(sqlite::Database& ledger, const Pool& pool, bool may_propose, std::uint64_t now) {
  const std::string& own = key_->address();
  const std::uint64_t slot = now / slot_seconds;
  const protocol::State& base = choice_.base();
  if (!base.validators.contains(own) || slot < 1 || slot > max_slot) return {};
  const auto reserved = [&](std::string_view kind) -> std::uint64_t {
    const auto found = reservations_.find(kind);
    return found == reservations_.end() ? 0 : found->second;
  };

  // A head already in this slot (or a block signed for it before a restart) means
  // there is nothing to propose.
  const std::uint64_t floor = std::max(base.time, slot_seconds * choice_.head_position().second);
  // With the head in slot 7 and the clock still in slot 7, both sides of the comparison equal 7 *
  // slot_seconds and nothing is proposed.
  if (may_propose && floor < slot_seconds * slot && reserved("block") < slot) {
    VL_ASSIGN(const std::string leader, choice_.leader(slot));
    if (leader == own) {
      VL_ASSIGN(Built built, build(ledger, slot, pool));
      VL_ASSIGN(std::string signature, sign("block", slot, built.tip));
      // The node's own block goes through the same accept as a peer's. If it is refused, the error
      // ends the pass before any head vote.
      VL_TRY(accept(ledger, json::Object{{"block", std::move(built.block)}, {"signature", std::move(signature)}},
                    now));
    }
  }

  if (choice_.path().empty() || reserved("head") >= slot) return {};
  // Read after the proposal step, so a block accepted just above can already be the head voted
  // for.
  const std::string head = choice_.head();
  if (choice_.head_position().second > slot) return {};
  // Without a latest vote of its own, the node votes at once instead of waiting for its group's
  // turn.
  if (const json::Value* mine = choice_.votes(choice::latest).find(own)) {
    // Re-votes are spread over groups of validators, and only a moved head is news.
    if (!delivery::in_vote_turn(base.validators.size(), own, slot) || member_or_null(*mine, "tip") == head) {
      return {};
    }
  }
  VL_ASSIGN(std::string signature, sign("head", slot, head));
  return accept(ledger,
                json::Object{{"slot", slot}, {"voter", own}, {"tip", head}, {"signature", std::move(signature)}}, now);
}

Status Branches::deliver(sqlite::Database& ledger, const Send& send, const std::vector<std::string>& peers,
                         Instant now) {
  const std::uint64_t pass = ++passes_;
  std::size_t connected = 0;
  for (const std::string& peer : peers) {
    delivery::Delivery* to = deliveries_.find(peer);
    if (to == nullptr) {
      // The validators change only with the base, and a new base drops every delivery,
      // so a peer with a delivery is a validator.
      if (!choice_.base().validators.contains(peer)) continue;
      deliveries_.insert(peer, delivery::Delivery{});
      to = deliveries_.find(peer);
    }
    // A peer listed twice counts once; otherwise `connected` could reach the number of deliveries
    // and hide a peer that is gone.
    if (to->seen != pass) {
      to->seen = pass;
      ++connected;
    }
    VL_ASSIGN(const bool blocks_pending, deliver_block(ledger, send, peer, *to, now));
    // Votes and payments wait until the peer has acknowledged every block in the links.
    if (blocks_pending) continue;
    VL_TRY(deliver_votes(send, peer, *to, choice::latest, now));
    VL_TRY(deliver_votes(send, peer, *to, choice::conflicting, now));
    relay_payment(send, peer, *to, now);
  }
  // A peer that is gone starts from the first block when it comes back.
  if (connected < deliveries_.size()) {
    std::vector<std::string> gone;
    for (const auto& [peer, to] : deliveries_) {
      if (to.seen != pass) gone.push_back(peer);
    }
    for (const std::string& peer : gone) deliveries_.erase(peer);
  }
  return {};
}

Result<bool> Branches::deliver_block(sqlite::Database& ledger, const Send& send, const std::string& peer,
                                     delivery::Delivery& to, Instant now) {
  const auto& links = choice_.links();
  if (to.next_block >= links.size()) return false;
  // True means a block is still outstanding, even when nothing is sent in this pass.
  if (to.block_retry && now < *to.block_retry) return true;
  VL_ASSIGN(json::Value message, payload(ledger, links.at_index(to.next_block).first));
  // The retry time is set only if the send took the message, so a refused block is offered again
  // on the next pass. Only an acknowledgement in receive moves next_block.
  if (send(peer, wrapped(std::move(message)))) to.block_retry = now + delivery::resend_after;
  return true;
}

Status Branches::deliver_votes(const Send& send, const std::string& peer, delivery::Delivery& to, std::size_t map,
                               Instant now) {
  const choice::Votes& votes = choice_.votes(map);
  const std::size_t count = votes.size();
  if (count == 0) return {};
  std::optional<delivery::Delivery::Quiet>& quiet = to.quiet[map];
  // A changed revision or a reached `until` forces a new scan. When every vote is acknowledged,
  // `until` is Instant::max(), so only a new revision ends the quiet.
  if (quiet && quiet->revision == vote_revision_ && now < quiet->until) return {};

  Instant due = Instant::max();
  for (std::size_t step = 0; step < count; ++step) {
    // The cursor may equal the count after the last vote; the modulo brings it back to 0. With 3
    // votes and cursor 2, the scan visits 2, 0, 1.
    const std::size_t position = (to.cursors[map] + step) % count;
    const auto& [voter, vote] = votes.at_index(position);
    VL_ASSIGN(const std::uint64_t slot, protocol::number(member_or_null(vote, "slot"), 1, max_slot));
    VL_ASSIGN(const std::string_view tip, protocol::text(member_or_null(vote, "tip")));
    if (const delivery::Acked* acked = to.acked[map].find(voter); acked && acked->slot == slot && acked->tip == tip) {
      continue;
    }
    const delivery::Flight* flight = to.in_flight[map].find(voter);
    // Slot and tip must both match, so a voter's newer vote is not held back by an older one in
    // flight. `due` keeps the earliest resend among the votes passed over.
    if (flight && flight->slot == slot && flight->tip == tip && now < flight->resend) {
      due = std::min(due, flight->resend);
      continue;
    }
    if (send(peer, wrapped(vote))) {
      to.in_flight[map].insert_or_assign(voter, delivery::Flight{std::string(tip), slot, now + delivery::resend_after});
      to.cursors[map] = position + 1;
    }
    // The scan stopped at the first sendable vote, so nothing is known about the rest and the next
    // pass must look again.
    quiet.reset();
    return {};
  }
  quiet = delivery::Delivery::Quiet{vote_revision_, due};
  return {};
}

void Branches::relay_payment(const Send& send, const std::string& peer, delivery::Delivery& to, Instant now) {
  if (queue_.empty() || (to.relay_retry && now < *to.relay_retry)) return;
  // Set before the scan, so the wait applies even if no payment qualifies or the send refuses it.
  // The cursor moves only after a send that was taken.
  to.relay_retry = now + delivery::relay_every;
  const std::size_t count = queue_.size();
  for (std::size_t step = 0; step < count; ++step) {
    const std::size_t position = (to.relay_cursor + step) % count;
    const Waiting& waiting = queue_.at_index(position).second;
    if (!on_preferred(waiting) || choice_.included().contains(waiting.payment)) continue;
    if (send(peer, json::Object{{"tx", waiting.transfer}})) to.relay_cursor = position + 1;
    return;
  }
}

Result<Built> Branches::build(sqlite::Database& ledger, std::uint64_t slot, const Pool& pool) {
  // Rebased transfers first, then queued ones, then the pool's; never one the
  // preferred branch already carries.
  const auto& included = choice_.included();
  // These point into rebase_, queue_ and the pool, none of which may change until the proposals
  // below are done.
  std::vector<const json::Value*> candidates;
  for (const auto& [payment, transfer] : rebase_) {
    if (!included.contains(payment)) candidates.push_back(&transfer);
  }
  for (const auto& [tx, waiting] : queue_) {
    if (on_preferred(waiting) && !included.contains(waiting.payment)) candidates.push_back(&waiting.transfer);
  }
  for (const auto& [tx, operation] : pool) {
    if (!protocol::is_transfer(operation)) continue;
    const std::string* known = tracked_.find(tx);
    std::string computed;
    if (known == nullptr) {
      VL_ASSIGN(computed, crypto::payment_id(operation));
    }
    if (!included.contains(known != nullptr ? *known : computed)) candidates.push_back(&operation);
  }

  const std::string head = choice_.head();
  VL_ASSIGN(const protocol::State* state, choice_.state_at(ledger, head));
  const std::uint64_t time = slot_seconds * slot;
  if (time <= state->time) return fail("branch slot");
  for (const json::Value* candidate : candidates) {
    Result<protocol::Proposal> proposed = state->propose(*candidate, time, json::Object{});
    // The first candidate that applies fills the block, so a block carries at most one transfer.
    // Those that fail are skipped but stay where they were; if none applies, the block gets an
    // empty action.
    if (proposed.ok()) return Built{std::move(proposed->block), proposed->state.tip};
  }
  VL_ASSIGN(protocol::Proposal proposed, state->propose(json::Object{}, time, json::Object{}));
  return Built{std::move(proposed.block), proposed.state.tip};
}

Status Branches::receive(sqlite::Database& ledger, const Send& send, std::string_view peer,
                         const json::Value& message) {
  if (!choice_.base().validators.contains(peer) || !message.is_object()) return fail("branch role");
  if (const json::Value* ack = message.find("ack")) {
    VL_ASSIGN(const std::string_view tip, protocol::id(*ack));
    delivery::Delivery* to = deliveries_.find(peer);
    // The delivery may have been dropped since the message went out, so a late acknowledgement is
    // ignored, not refused.
    if (to == nullptr) return {};
    if (message.find("voter") != nullptr) {
      VL_TRY(protocol::fields(message, {"ack", "voter", "slot"}));
      VL_ASSIGN(const std::string_view voter, protocol::id(*message.find("voter")));
      VL_ASSIGN(const std::uint64_t slot, protocol::number(*message.find("slot"), 1, max_slot));
      // The same vote can be in flight from both maps, and one acknowledgement then settles both.
      for (std::size_t map : {choice::latest, choice::conflicting}) {
        const delivery::Flight* flight = to->in_flight[map].find(voter);
        if (flight && flight->slot == slot && flight->tip == tip) {
          to->acked[map].insert_or_assign(std::string(voter), delivery::Acked{slot, std::string(tip)});
        }
      }
      return {};
    }
    VL_TRY(protocol::fields(message, {"ack"}));
    const auto& links = choice_.links();
    // Only the outstanding block counts: with next_block at 3, a repeated acknowledgement of block
    // 2 changes nothing, so the position cannot skip ahead.
    if (to->next_block < links.size() && links.at_index(to->next_block).first == tip) {
      ++to->next_block;
      to->block_retry.reset();
    }
    return {};
  }

  // A message that is refused returns here without an acknowledgement.
  VL_TRY(accept(ledger, message, clock_.now()));
  json::Object ack;
  if (const json::Value* block = message.find("block")) {
    ack.set("ack", digest("block", *block));
  } else {
    // The sender compares tip, voter and slot with its flight, so they are echoed unchanged.
    ack.set("ack", *message.find("tip"));
    ack.set("voter", *message.find("voter"));
    ack.set("slot", *message.find("slot"));
  }
  (void)send(std::string(peer), wrapped(std::move(ack)));
  return {};
}

}  // namespace veloran::branches
