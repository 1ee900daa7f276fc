/*
 * Spreads votes, blocks and payments over the links while keeping track of what each peer already
 * holds. Incoming frames pass through `control` and then `accepts`; announcements fill `pending_`,
 * from which `request` asks one announcer at a time. On the way out, `broadcast` stores passed-on
 * votes in `offers_`, and later requests are answered from there. Whatever an outbox refuses is
 * flagged on its link and tried again by `flush`, while `set_active` resets the state when the tip
 * or the membership changes.
 */
#include "peers/relay/relay.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace veloran::peers::relay {

namespace {

constexpr std::string_view vote_prefix = "ZT8V";
// These prefixes are compared byte for byte with the output of `envelope`, so a change in its
// spacing or key order would leave such messages without a fingerprint.
constexpr std::string_view block_prefix = "[\"data\",{\"bft\":{\"block\":";
constexpr std::string_view payment_prefix = "[\"data\",{\"tx\":{\"payment\":";
constexpr std::chrono::milliseconds retry{50};
constexpr std::chrono::milliseconds answer_wait{450};

const transport::Packet& capability_packet() {
  static const transport::Packet packet = transport::packet(capability);
  return packet;
}

// Four bytes of magic and 32 of fingerprint give the 36 of `control_size`.
transport::Packet control_packet(std::string_view magic, const Fingerprint& f) {
  std::string payload(magic);
  payload.append(reinterpret_cast<const char*>(f.data()), f.size());
  return transport::packet(payload);
}

// The caller must have checked that the payload is `control_size` bytes long, as `control` does;
// the copy itself does not look.
Fingerprint read_fingerprint(std::string_view payload) {
  Fingerprint f;
  std::memcpy(f.data(), payload.data() + 4, f.size());
  return f;
}

// Stricter than the prefix test: {"tx":{"payment":1},"z":2} begins like a payment but has a second
// field, so it is not one.
bool is_payment(const json::Value& message) {
  const json::Object* object = message.as_object();
  if (object == nullptr || object->size() != 1) return false;
  const json::Value* tx = object->find("tx");
  return tx != nullptr && tx->is_object() && tx->as_object()->size() == 1 && tx->find("payment") != nullptr;
}

}  // namespace

std::optional<Fingerprint> fingerprint(std::string_view payload) {
  if (payload.starts_with(vote_prefix) || payload.starts_with(block_prefix) || payload.starts_with(payment_prefix)) {
    return sha256(payload);
  }
  return std::nullopt;
}

bool remember(FingerprintSet& set, const Fingerprint& f) {
  if (set.size() > 511) set.clear();
  return !set.insert(f).second;
}

// Four active validators give 2 * 4 + 64 = 72; from 1120 on the result stays at 2304.
std::size_t Relay::cap() const { return std::min<std::size_t>(2 * active_.size(), 2240) + 64; }

const Link* Relay::link(const std::string& peer) const {
  const auto found = links_.find(peer);
  return found == links_.end() ? nullptr : &found->second.link;
}

void Relay::connected(const std::string& peer, transport::Outbox outbox) {
  Peer entry{std::move(outbox), Link{}};
  if (!tip_.empty()) flush_link(entry);
  links_.insert_or_assign(peer, std::move(entry));
}

void Relay::disconnected(const std::string& peer, Instant now) {
  links_.erase(peer);
  for (auto it = pending_.begin(); it != pending_.end();) {
    // The lost peer may be the one being waited for, so the request falls due at once for the
    // remaining announcers.
    if (it->second.announcers.erase(peer) != 0) it->second.next = now;
    it = it->second.announcers.empty() ? pending_.erase(it) : std::next(it);
  }
}

Result<bool> Relay::control(const std::string& peer, std::string_view payload, Instant now) {
  const auto found = links_.find(peer);
  if (found == links_.end()) return true;  // a session already removed
  Peer& entry = found->second;
  if (payload == capability) {
    entry.link.capable = true;
    return true;
  }
  if (payload.size() < 4 || !(payload.starts_with(announce_magic) || payload.starts_with(request_magic))) {
    return false;
  }
  if (payload.size() != control_size || !entry.link.capable) return fail("relay control");
  // Outside full relay mode, or from an inactive peer, a well-formed control frame is swallowed
  // without effect.
  if (active_.empty() || tip_.empty() || !is_active(peer)) return true;
  const Fingerprint f = read_fingerprint(payload);
  if (payload.starts_with(request_magic)) {
    const transport::Packet* offer = offers_.find(f);
    Entry* announced = entry.link.announced.find(f);
    // A vote is handed out only if it was announced on this link, with fetches left and nothing
    // still owed for it. Credit is spent when the packet is queued, not when it is asked for.
    if (offer != nullptr && announced != nullptr && announced->credit > 0 && !announced->announce_pending &&
        !announced->deliver_pending) {
      if (entry.outbox.queue(*offer)) {
        --announced->credit;
      } else {
        announced->deliver_pending = true;
        entry.link.dirty = true;
      }
    }
    return true;
  }
  if (seen_.count(f) != 0 || batch_.count(f) != 0) return true;
  remember(entry.link.has, f);
  const auto known = pending_.find(f);
  // A full table still takes further announcers for a fingerprint it already tracks.
  if (pending_.size() < cap() || known != pending_.end()) {
    Request& request_entry = known != pending_.end() ? known->second : pending_.try_emplace(f, Request{{}, now}).first->second;
    request_entry.announcers.try_emplace(peer, 0);
    // A new entry is due at once, while a known one may still be waiting for an answer. The call
    // can erase the entry, so `request_entry` must not be used after it.
    if (request_entry.next <= now) request(f, now);
  } else {
    entry.outbox.queue(control_packet(request_magic, f));  // untracked: the table is full
  }
  return true;
}

bool Relay::accepts(const std::string& peer, std::string_view payload) {
  if (!enabled_ || active_.empty() || !is_active(peer)) return true;
  const std::optional<Fingerprint> f = fingerprint(payload);
  if (!f) return true;
  if (seen_.count(*f) != 0 || payments_.count(*f) != 0) return false;
  // Noted before the batch check, so that a second sender of the same vote is also spared when it
  // is broadcast.
  if (const auto found = links_.find(peer); found != links_.end()) remember(found->second.link.received, *f);
  if (payload.starts_with(vote_prefix)) {
    if (!batch_.insert(*f).second) return false;
    pending_.erase(*f);
  }
  return true;
}

void Relay::broadcast(std::string_view own, const json::Value& message, const transport::Packet& packet,
                      bool payment) {
  // Without the length prefix the bytes equal what a receiver sees, so both sides compute the same
  // fingerprint.
  const std::string_view payload = std::string_view(*packet).substr(transport::prefix_size);
  const std::optional<Fingerprint> f = enabled_ ? fingerprint(payload) : std::nullopt;
  if (!f) {
    for (auto& [peer, entry] : links_) entry.outbox.queue(packet);
    return;
  }
  const bool vote = payload.starts_with(vote_prefix);
  if (vote || payload.starts_with(block_prefix)) {
    // With 7 active validators the set is emptied when it holds 28 entries, before the new one
    // goes in.
    if (!seen_.empty() && seen_.size() >= 4 * active_.size()) seen_.clear();
    seen_.insert(*f);
    pending_.erase(*f);
  } else if (payment && is_payment(message)) {
    remember(payments_, *f);
  }
  bool offered = false;
  // Only other validators' votes on the current tip are offered; this node's own votes go out in
  // full.
  if (vote && !tip_.empty()) {
    const json::Value* bft = message.find("bft");
    const json::Value* parent = bft != nullptr ? bft->find("parent") : nullptr;
    const json::Value* voter = bft != nullptr ? bft->find("voter") : nullptr;
    if (parent != nullptr && parent->is_string() && *parent->as_string() == tip_ &&
        !(voter != nullptr && voter->is_string() && *voter->as_string() == own)) {
      // Erasing first moves a repeated vote to the newest end, away from the eviction at index 0.
      offers_.erase(*f);
      offers_.insert(*f, packet);
      while (offers_.size() > cap()) offers_.erase_at(0);
      offered = true;
    }
  }
  for (auto& [peer, entry] : links_) {
    Link& link = entry.link;
    // Both marks are used up here, so they hold back one broadcast and not a later repeat.
    const bool received = link.received.erase(*f) != 0;
    const bool has = link.has.erase(*f) != 0;
    if (received || (has && offered)) continue;
    if (offered && link.capability_sent && link.capable && !active_.empty() && is_active(peer)) {
      link.announced.erase(*f);
      const bool queued = entry.outbox.queue(control_packet(announce_magic, *f));
      link.announced.insert(*f, Entry{!queued, false, 2});
      if (!queued) link.dirty = true;
      while (link.announced.size() > cap()) link.announced.erase_at(0);
    } else {
      entry.outbox.queue(packet);
    }
  }
}

void Relay::request(const Fingerprint& f, Instant now) {
  const auto found = pending_.find(f);
  if (found == pending_.end()) return;
  Request& entry = found->second;
  if (entry.announcers.empty() || batch_.count(f) != 0 || seen_.count(f) != 0) {
    pending_.erase(found);
    return;
  }
  // A sorted copy, because the loop changes `announcers`. The least asked come first, ties by
  // name: with a asked once and b never, b is next.
  std::vector<std::pair<std::uint8_t, std::string>> candidates;
  for (const auto& [peer, attempts] : entry.announcers) candidates.emplace_back(attempts, peer);
  std::sort(candidates.begin(), candidates.end());
  // If no outbox takes the request, it is tried again after 50 ms; once queued, the answer gets
  // 450 ms. A lone announcer is thus asked at 0 and about 450 ms, and the entry goes at about 900.
  entry.next = now + retry;
  for (const auto& [attempts, peer] : candidates) {
    const auto link = links_.find(peer);
    if (link == links_.end() || !link->second.outbox.queue(control_packet(request_magic, f))) continue;
    // Each announcer is asked at most twice.
    if (attempts == 1) {
      entry.announcers.erase(peer);
    } else {
      entry.announcers[peer] = 1;
    }
    entry.next = now + answer_wait;
    return;
  }
}

void Relay::flush(Instant now) {
  if (tip_.empty()) return;
  for (auto& [peer, entry] : links_) flush_link(entry);
  // Gathered first because `request` can erase from `pending_`.
  std::vector<Fingerprint> due;
  for (const auto& [f, entry] : pending_) {
    if (entry.next <= now) due.push_back(f);
  }
  for (const Fingerprint& f : due) request(f, now);
}

void Relay::set_active(const std::set<std::string>& active, bool enabled, const std::string& tip) {
  // Stays true without a tip, so leaving full relay drops offers and requests. With a tip and the
  // same members they survive, and votes already announced can still be fetched.
  bool changed = true;
  if (enabled && !tip.empty()) {
    changed = active != active_;
    enabled_ = true;
    tip_ = tip;
  } else {
    enabled_ = enabled;
    tip_.clear();
  }
  seen_.clear();
  payments_.clear();
  batch_.clear();
  if (changed) {
    offers_.clear();
    pending_.clear();
    active_ = active;
  }
  for (auto& [peer, entry] : links_) {
    entry.link.received.clear();
    entry.link.has.clear();
    if (changed) {
      entry.link.announced.clear();
      entry.link.dirty = false;
    }
    if (enabled_ && !tip_.empty()) flush_link(entry);
  }
}

// Sends what the link owes: capability first, then requested votes, then announcements. A refused
// packet ends the walk with `dirty` still set, and flags already cleared keep finished entries
// from being sent twice.
void Relay::flush_link(Peer& peer) {
  Link& link = peer.link;
  if (!link.capability_sent) {
    link.capability_sent = peer.outbox.queue(capability_packet());
    if (!link.capability_sent || !link.dirty) return;
  } else if (!link.dirty) {
    return;
  }
  // Only the flags change below, never the map's shape, so walking it stays valid.
  for (const auto& [f, unused] : link.announced) {
    Entry& entry = *link.announced.find(f);
    if (!entry.deliver_pending) continue;
    // An offer evicted in the meantime can no longer be delivered, so only its flag is cleared and
    // no credit is spent.
    if (const transport::Packet* offer = offers_.find(f); offer != nullptr) {
      if (!peer.outbox.queue(*offer)) return;
      --entry.credit;
    }
    entry.deliver_pending = false;
  }
  for (const auto& [f, unused] : link.announced) {
    Entry& entry = *link.announced.find(f);
    if (!entry.announce_pending) continue;
    if (offers_.contains(f) && !peer.outbox.queue(control_packet(announce_magic, f))) return;
    entry.announce_pending = false;
  }
  link.dirty = false;
}

}  // namespace veloran::peers::relay
