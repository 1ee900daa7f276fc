// The mesh's step function and the handling of what sessions receive.
#include <algorithm>

#include "lib/message.h"
#include "peers/dispatch.h"
#include "peers/mesh.h"
#include "wire/record.h"

namespace veloran::peers {

namespace {

constexpr std::size_t accepts_per_poll = 4;
constexpr std::size_t pending_for_accept = 15;
constexpr std::size_t frames_per_poll = 512;
constexpr std::size_t simultaneous_slots = 3;
constexpr std::chrono::milliseconds duty_every{500};
constexpr std::chrono::seconds gateway_every{2};
constexpr std::chrono::seconds backoff_for{2};
constexpr std::chrono::milliseconds plan_delay{600};

// An endpoint to dial; `expected` stays empty for seeds, whose peer identity is learnt only from
// the handshake.
struct Candidate {
  Endpoint endpoint;
  std::optional<std::string> expected;
};

}  // namespace

// One step of the mesh. Joined handshakes and drained frames both add to `out`, and each stops
// once it holds `max` deliveries. With `max` 0 the timed duties still run, but no handshake is
// joined and no frame is read.
std::vector<Delivery> Mesh::poll(std::size_t max) {
  const Instant now = clock_.instant();
  std::vector<Delivery> out;
  // Frames whose bodies are delivered keep their inbound permits until the call returns.
  std::vector<transport::Incoming> held;
  // Ended sessions go first, so that a peer which reconnects is not refused as a duplicate of its
  // own dead session.
  reap();
  join_handshakes(max, out);
  accept_connections();
  if (now >= next_announce_) half_second_duties(now);
  if (lan_) lan_step(now);
  if (clock_.now() >= discovery_.next_pass) introduction_pass();
  {
    // The flush comes before the clear because requests for votes in the batch are skipped; the
    // batch then starts empty for the frames drained below.
    const std::lock_guard<std::mutex> hold(relay_lock_);
    relay_.flush(now);
    relay_.clear_batch();
  }
  drain(max, out, held, now);
  return out;
}

void Mesh::reap() {
  // Names are gathered first, so the walk over `sessions_` is over before `remove` runs.
  std::vector<std::string> ended;
  for (const auto& [peer, session] : sessions_) {
    if (session->ended()) ended.push_back(peer);
  }
  for (const std::string& peer : ended) {
    for (const transport::SessionEnd& end : sessions_.at(peer)->stop()) drop(peer, end.thread, end.reason);
    remove(peer);
  }
}

void Mesh::join_handshakes(std::size_t max, std::vector<Delivery>& out) {
  std::size_t i = 0;
  while (out.size() < max && i < pending_.size()) {
    if (!pending_[i]->finished()) {
      ++i;
      continue;
    }
    std::unique_ptr<transport::Pending> attempt = std::move(pending_[i]);
    // The last attempt fills the gap and `i` stays put, so the moved attempt is examined next.
    // With A, B, C pending and A finished, the list becomes C, B.
    if (i + 1 != pending_.size()) pending_[i] = std::move(pending_.back());
    pending_.pop_back();
    Result<transport::Authenticated> result = attempt->join();
    if (!result.ok()) {
      drop(attempt->expected().value_or(""), "handshake", result.error());
      continue;
    }
    const std::string peer = result->peer;
    if (Status admitted = admit(*attempt, std::move(result).value(), out); !admitted.ok()) {
      drop(peer, "admission", admitted.error());
    }
  }
}

// Turns a finished handshake into a running session; a failure gives up the new connection and
// leaves `sessions_` as it was.
Status Mesh::admit(const transport::Pending& attempt, transport::Authenticated authenticated,
                   std::vector<Delivery>& out) {
  const std::string& peer = authenticated.peer;
  // The active set can change while a handshake runs, so a peer dialed by identity must still
  // belong to it now. Seeds and accepted connections carry no expected identity and pass.
  if (attempt.expected() && active_.count(peer) == 0) return fail("inactive peer");
  if (attempt.simultaneous()) {
    // The introduction counts only while the very session it came through is still open; the
    // serial tells that session from a later one with the same peer.
    const auto introducer = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
      return entry.second->info().serial == attempt.introducer() && active_.count(entry.first) != 0;
    });
    if (active_.count(id()) == 0 || introducer == sessions_.end()) return fail("stale intro");
  }
  const bool dialed = attempt.endpoint().has_value();
  // Noted before the duplicate check, so that even a refused connection shows which peer answers
  // at the seed, and the seed is not dialed again while that peer has a session.
  if (dialed && std::find(seeds_.begin(), seeds_.end(), *attempt.endpoint()) != seeds_.end()) {
    seed_peers_[*attempt.endpoint()] = peer;
  }
  if (const auto existing = sessions_.find(peer); existing != sessions_.end()) {
    // Both ends keep the same connection: the one the smaller identifier dialed.
    const bool lower = id() < peer;
    // For identifiers a and b, node a keeps the connection it dialed: a new inbound one is
    // refused, and a new outbound one replaces an inbound session but not an outbound one.
    if (dialed != lower || existing->second->info().outbound == lower) return fail("duplicate peer");
  }
  if (session_count_ == UINT64_MAX) return fail("session count");
  // Serials do not repeat, which lets `dispatch` tell frames of a replaced session from those of
  // its successor. One is used up even if a step below fails.
  const std::uint64_t serial = ++session_count_;
  VL_ASSIGN(const platform::SocketAddress local, authenticated.stream.local_address());
  VL_ASSIGN(const platform::SocketAddress remote, authenticated.stream.remote_address());
  VL_ASSIGN(const platform::Ipv4Endpoint local4, transport::v4(local));
  VL_ASSIGN(const platform::Ipv4Endpoint remote4, transport::v4(remote));
  VL_ASSIGN(std::unique_ptr<transport::Session> session,
            transport::Session::start(std::move(authenticated.stream),
                                      {peer, serial, local4, remote4, dialed, outsider(peer)}, inbox_sender_,
                                      budgets_, runtime_));
  // No error is returned from here on, so the peer's earlier session is given up only once its
  // replacement has started.
  remove(peer);
  {
    const std::lock_guard<std::mutex> hold(relay_lock_);
    relay_.connected(peer, session->outbox());
  }
  transport::Session& added = *sessions_.emplace(peer, std::move(session)).first->second;
  if (contacts_.own) added.outbox().queue(discovery::contact(*contacts_.own));
  const std::uint64_t unix_now = clock_.now();
  for (const auto& [contact_id, record] : contacts_.records) {
    if (contact_id != peer && active_.count(contact_id) != 0 && discovery::fresh_record(record, unix_now)) {
      added.outbox().queue(discovery::contact(record));
    }
  }
  // A delivery with a null body tells the caller that this peer has just been connected; bodies
  // from `dispatch` are objects.
  out.emplace_back(peer, nullptr);
  return {};
}

transport::DialFilter Mesh::filter() const { return {ignored_, advertised_, listen_port_}; }

// Accepted sockets come without an endpoint, and `admit` takes the presence of an endpoint to mean
// that this side dialed. The attempt stays in `pending_` until `join_handshakes` collects it.
Status Mesh::start_attempt(std::optional<platform::Socket> accepted, std::optional<Endpoint> endpoint,
                           std::optional<std::string> expected, std::optional<transport::Plan> plan) {
  VL_ASSIGN(std::unique_ptr<transport::Pending> attempt,
            transport::Pending::start(chain_, key_, std::move(accepted), std::move(endpoint), std::move(expected),
                                      filter(), std::move(plan), runtime_));
  pending_.push_back(std::move(attempt));
  return {};
}

void Mesh::accept_connections() {
  // One slot is kept back from incoming connections so that a seed or the gateway can still be
  // dialed.
  const std::size_t cap = gateway_ || !seeds_.empty() ? connection_slots - 1 : connection_slots;
  for (std::size_t i = 0; i < accepts_per_poll; ++i) {
    if (pending_.size() + sessions_.size() >= cap || pending_.size() > pending_for_accept) break;
    Result<std::optional<platform::Accepted>> accepted = listener_.accept();
    if (!accepted.ok()) {
      drop("", "accept", accepted.error());
      break;
    }
    if (!*accepted) break;
    const platform::SocketAddress remote = (*accepted)->remote;
    if (!remote.ipv4) break;  // closed with the socket
    if (remote.v4.ip.first_octet() == 127) continue;
    if (Status started = start_attempt(std::move((*accepted)->socket), std::nullopt, std::nullopt, std::nullopt);
        !started.ok()) {
      drop("", "accept", started.error());
    }
  }
}

void Mesh::half_second_duties(Instant now) {
  // Counted from now rather than from the missed deadline, so a late poll does not lead to a run
  // of catch-up passes.
  next_announce_ = now + duty_every;
  if (Status announced = announce(); !announced.ok()) drop("", "announce", announced.error());

  // Earlier candidates win when slots run short: the gateway, then seeds, known contacts and
  // hints.
  std::vector<Candidate> candidates;
  for (const Endpoint& seed : seeds_) {
    const auto known = seed_peers_.find(seed);
    if (known == seed_peers_.end() || sessions_.count(known->second) == 0) candidates.push_back({seed, std::nullopt});
  }
  if (gateway_) {
    if (sessions_.count(gateway_->id) != 0) {
      // Held at 1 while connected, so that after a loss endpoint 0 is tried first, endpoint 1 at
      // least two seconds later, and so on in turn.
      gateway_->index = 1;
    } else if (now >= gateway_->next) {
      candidates.insert(candidates.begin(), Candidate{gateway_->endpoints[1 - gateway_->index], gateway_->id});
      gateway_->index = 1 - gateway_->index;
      gateway_->next = now + gateway_every;
    }
  }
  const std::uint64_t unix_now = clock_.now();
  for (const auto& [contact_id, record] : contacts_.records) {
    if (active_.count(contact_id) == 0 || sessions_.count(contact_id) != 0 ||
        !discovery::fresh_record(record, unix_now)) {
      continue;
    }
    Result<Endpoint> address = endpoint(*record.find("address")->as_string(), false);
    if (address.ok()) candidates.push_back({std::move(address).value(), contact_id});
  }
  std::erase_if(hints_, [&](const auto& entry) { return entry.second.expires <= now || active_.count(entry.first) == 0; });
  for (const auto& [peer, hinted] : hints_) {
    if (sessions_.count(peer) == 0) candidates.push_back({hinted.endpoint, peer});
  }

  std::erase_if(backoff_, [&](const auto& entry) { return entry.second <= now; });
  for (Candidate& candidate : candidates) {
    if (pending_.size() + sessions_.size() >= connection_slots) break;
    const bool dialing = std::any_of(pending_.begin(), pending_.end(), [&](const auto& attempt) {
      return attempt->endpoint() && *attempt->endpoint() == candidate.endpoint;
    });
    if (backoff_.count(candidate.endpoint) != 0 || dialing) continue;
    // Set before the attempt starts, so a start that fails waits as well, and a second candidate
    // with the same endpoint in this pass is skipped.
    backoff_[candidate.endpoint] = now + backoff_for;
    const std::string peer = candidate.expected.value_or("");
    if (Status started = start_attempt(std::nullopt, std::move(candidate.endpoint), std::move(candidate.expected),
                                       std::nullopt);
        !started.ok()) {
      drop(peer, "dial", started.error());
    }
  }
  save_contacts();
}

void Mesh::lan_step(Instant now) {
  const bool connected_privately = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
    return active_.count(entry.first) != 0 && lan::is_private(entry.second->info().remote.ip);
  });
  // The 1 stands for this node itself: with four active members, two sessions give 3 < 4 and a
  // search is wanted, while three do not.
  const bool wanted = sessions_.size() + 1 < active_.size() && !connected_privately;
  for (const lan::Heard& heard : lan::step(*lan_, wanted, active_, now, clock_.now())) {
    hint(heard.peer, heard.address, now);
  }
}

discovery::Context Mesh::discovery_context() const {
  return {chain_, key_.get(), &active_, listen_port_, introductions_, &ignored_, advertised_,
          [this](const std::string& peer) { return sessions_.count(peer) != 0; }};
}

discovery::SessionView Mesh::view(const std::string& peer, const transport::Session& session) const {
  const transport::Session::Info& info = session.info();
  return {peer, live(peer), info.outbound, info.local, info.remote, info.serial};
}

void Mesh::apply(const discovery::Actions& actions) {
  for (const discovery::Send& message : actions.sends) send(message.peer, message.body);
  if (!actions.introduce) return;
  const discovery::Introduce& intro = *actions.introduce;
  const Instant t = clock_.instant();
  const Endpoint member_endpoint{platform::to_text(intro.address.ip), intro.address.port};
  const std::size_t simultaneous = static_cast<std::size_t>(
      std::count_if(pending_.begin(), pending_.end(), [](const auto& attempt) { return attempt->simultaneous(); }));
  // A member or endpoint that already has an attempt under way gets no second, timed one.
  const bool already = std::any_of(pending_.begin(), pending_.end(), [&](const auto& attempt) {
    return attempt->expected() == intro.member || attempt->endpoint() == member_endpoint;
  });
  if (intro.translated && pending_.size() + sessions_.size() < connection_slots &&
      simultaneous <= simultaneous_slots && !already) {
    if (Status started = start_attempt(std::nullopt, member_endpoint, intro.member,
                                       transport::Plan{t + plan_delay, intro.introducer, intro.local});
        !started.ok()) {
      drop(intro.member, "introduction", started.error());
    }
  }
  // Passed on in every case, also when no timed dial was started.
  hint(intro.member, intro.address, t);
}

void Mesh::introduction_pass() {
  std::vector<discovery::SessionView> views;
  for (const auto& [peer, session] : sessions_) views.push_back(view(peer, *session));
  apply(discovery::introduction_pass(discovery_, views, clock_.now()));
}

// Needs an open session for `peer`, which `dispatch` has just found. An error is reported but,
// unlike a bad frame, does not end the session.
void Mesh::handle_discover(const std::string& peer, const json::Value& x) {
  Result<discovery::Actions> actions =
      discovery::handle(discovery_, discovery_context(), view(peer, *sessions_.at(peer)), x, clock_.now());
  if (!actions.ok()) {
    drop(peer, "discover", actions.error());
    return;
  }
  apply(*actions);
}

void Mesh::drain(std::size_t max, std::vector<Delivery>& out, std::vector<transport::Incoming>& held, Instant now) {
  // Frames that yield no delivery count towards the 512 as well. With 600 control frames waiting,
  // 88 are left for the next poll.
  for (std::size_t i = 0; i < frames_per_poll && out.size() < max; ++i) {
    std::optional<transport::Incoming> frame = inbox_.try_receive();
    if (!frame) break;
    dispatch(std::move(*frame), out, held, now);
  }
}

// Sorts one frame: relay traffic and duplicates end here, contacts and discovery are handled on
// the spot, and other objects become deliveries. A frame that breaks the format costs the peer its
// session.
void Mesh::dispatch(transport::Incoming frame, std::vector<Delivery>& out, std::vector<transport::Incoming>& held,
                    Instant now) {
  const std::string peer = frame.peer;
  const auto found = sessions_.find(peer);
  if (found == sessions_.end() || found->second->info().serial != frame.serial) return;  // an ended session's
  const auto refuse = [&](const Error& error) {
    drop(peer, "frame", error);
    remove(peer);
  };
  Result<bool> consumed = true;
  bool accepted = true;
  {
    // The lock covers just the two relay calls; `refuse`, which removes the session, runs after it
    // is released.
    const std::lock_guard<std::mutex> hold(relay_lock_);
    consumed = relay_.control(peer, frame.frame, now);
    if (consumed.ok() && !*consumed) accepted = relay_.accepts(peer, frame.frame);
  }
  if (!consumed.ok()) return refuse(consumed.error());
  if (*consumed || !accepted) return;
  json::Value body;
  if (frame.layout) {
    Result<json::Value> decoded = wire::decode_frame(frame.frame, *frame.layout);
    if (!decoded.ok()) return refuse(decoded.error());
    body = std::move(decoded).value();
  } else {
    Result<Parsed> parsed = parse_frame(frame.frame, budgets_.current_limit());
    if (!parsed.ok()) return refuse(parsed.error());
    if (parsed->kind == Parsed::Kind::ping) return;
    if (parsed->kind == Parsed::Kind::contact) {
      // A contact that cannot be learnt is reported, yet the session goes on.
      if (Status learnt = learn(parsed->value, peer); !learnt.ok()) drop(peer, "contact", learnt.error());
      return;
    }
    body = std::move(parsed->value);
  }
  const json::Object& object = *body.as_object();
  if (object.contains("bond") && frame.frame.size() > bond_frame_limit) return refuse(fail("bond size"));
  if (object.contains("record")) {
    const std::lock_guard<std::mutex> hold(relay_lock_);
    // Emptying the batch lets a vote that arrived before this record through once more, unless
    // `broadcast` has already marked it as seen.
    relay_.clear_batch();
  }
  if (const json::Value* x = object.find("discover"); x != nullptr) {
    if (object.size() != 1) return refuse(fail("unexpected fields"));
    handle_discover(peer, *x);
    return;
  }
  const json::Value* tip = object.find("tip");
  const json::Value* changes = object.find("headchanges");
  // The tip is noted only when both fields have the right type and the tip is a valid identifier;
  // otherwise the message is still delivered, with the old tip kept.
  if (tip != nullptr && tip->is_string() && changes != nullptr && changes->is_unsigned() &&
      identifier(*tip->as_string()).ok()) {
    sessions_.at(peer)->tip = *tip->as_string();
  }
  out.emplace_back(peer, std::move(body));
  held.push_back(std::move(frame));
}

}  // namespace veloran::peers
