/*
 * Sets up the mesh, takes the node's settings, sends its messages and keeps the signed contacts.
 * Mesh::create checks its inputs, opens the listener, loads the contacts and announces this node's
 * own. Outgoing messages become packets under the current byte limit, then go to one session's
 * outbox or, for a flood, to the relay. The relay is touched here only under relay_lock_. The
 * active set steers much of the rest: the byte limit, which contacts are passed on, which hints
 * are kept and which sessions count as outsiders.
 */
#include "peers/mesh.h"

#include <algorithm>

#include "crypto/base64.h"
#include "lib/json/canonical.h"
#include "lib/message.h"
#include "platform/files.h"

namespace veloran::peers {

namespace {

constexpr int listen_backlog = 32;
constexpr std::chrono::seconds hint_life{120};
// The limit is the base plus this much per active validator, so 10 validators give 2355200 +
// 524288 = 2879488 bytes, short of the ceiling.
constexpr std::uint64_t limit_per_validator = 235520;
constexpr std::uint64_t limit_base = 524288;
constexpr std::uint64_t limit_ceiling = 4294967295;

Result<platform::Socket> open_listener(const Endpoint& listen) {
  VL_ASSIGN(platform::Socket socket, platform::Socket::tcp());
  VL_ASSIGN(const std::vector<platform::SocketAddress> resolved, platform::resolve(listen.host, listen.port));
  const auto usable = std::find_if(resolved.begin(), resolved.end(), [](const platform::SocketAddress& a) {
    return a.ipv4 && !a.v4.ip.within(platform::ipv4(224, 0, 0, 0), 4) && a.v4.ip.first_octet() != 127 &&
           a.v4.ip.bits != 0xffffffff;
  });
  if (usable == resolved.end()) return fail("no IPv4 listener");
  // Re-binding over connections in TIME_WAIT only: on Linux this never takes over a
  // live listener. Accepted sockets inherit the buffers (transport::session_buffer_bytes).
  VL_TRY(socket.set_reuse_address());
  VL_TRY(socket.set_buffer_sizes(transport::session_buffer_bytes));
  VL_TRY(socket.bind(usable->v4));
  if (Status listening = socket.listen(listen_backlog); !listening.ok()) {
    return std::move(listening).error().context("listen " + platform::to_text(usable->v4));
  }
  // An accept on an empty queue would otherwise block, and poll must never block.
  VL_TRY(socket.set_nonblocking(true));
  return socket;
}

}  // namespace

Result<std::unique_ptr<Mesh>> Mesh::create(const std::filesystem::path& directory, std::string chain,
                                           crypto::SharedKey key, std::string_view listen,
                                           const std::vector<std::string>& seeds,
                                           const std::optional<std::string>& advertise, Options options) {
  VL_TRY(identifier(chain));
  VL_TRY(identifier(key->address()));
  if (seeds.size() > seed_slots) return fail("seed count");
  std::vector<Endpoint> unique_seeds;
  for (const std::string& text : seeds) {
    VL_ASSIGN(Endpoint seed, endpoint(text, false));
    // Compared after parsing, so "Host" and "host:30444" count as one seed. The slot limit above
    // counts the texts before duplicates are dropped.
    if (std::find(unique_seeds.begin(), unique_seeds.end(), seed) == unique_seeds.end()) {
      unique_seeds.push_back(std::move(seed));
    }
  }
  std::optional<platform::Ipv4Endpoint> advertised;
  if (advertise) {
    VL_ASSIGN(advertised, discovery::contact_address(*advertise));
  }
  VL_ASSIGN(const Endpoint listen_endpoint, endpoint(listen, true));
  VL_ASSIGN(platform::Socket listener, open_listener(listen_endpoint));
  // Read back from the bound socket, because a listen port of 0 lets the system choose; beacons
  // must carry the real port.
  VL_ASSIGN(const platform::SocketAddress local, listener.local_address());
  std::unique_ptr<Mesh> mesh(new Mesh(std::move(chain), std::move(key), std::move(options), std::move(listener),
                                      local.v4.port, std::move(unique_seeds), advertised,
                                      directory / "contacts.json"));
  // Comes before announce, which decides by contacts_.own whether a new record is due. No session
  // exists yet, so that first announcement is kept but sent to nobody.
  mesh->load_contacts();
  VL_TRY(mesh->announce());
  return mesh;
}

// Members are initialized in the order the header declares them: clock_ reads runtime_, and
// next_announce_ reads clock_, so those three must keep their relative order there.
Mesh::Mesh(std::string chain, crypto::SharedKey key, Options options, platform::Socket listener, std::uint16_t port,
           std::vector<Endpoint> seeds, std::optional<platform::Ipv4Endpoint> advertised,
           std::filesystem::path contacts_path)
    : runtime_(std::make_shared<const transport::Runtime>(std::move(options.runtime))),
      dropped_(std::move(options.dropped)),
      clock_(runtime_->clock),
      chain_(std::move(chain)),
      key_(std::move(key)),
      listener_(std::move(listener)),
      seeds_(std::move(seeds)),
      budgets_(transport::Budgets::create()),
      advertised_(advertised),
      listen_port_(port),
      next_announce_(clock_.instant()) {
  auto [sender, receiver] = transport::inbox();
  inbox_sender_ = std::move(sender);
  inbox_ = std::move(receiver);
  contacts_.path = std::move(contacts_path);
}

Mesh::~Mesh() {
  save_contacts();
  // Attempts and sessions first: their threads are joined before anything they use goes.
  pending_.clear();
  sessions_.clear();
}

void Mesh::drop(std::string peer, std::string step, const Error& error) const {
  if (dropped_) dropped_(Dropped{std::move(peer), std::move(step), error.reason()});
}

Status Mesh::bootstrap(std::string_view id, std::string_view first, std::string_view second) {
  VL_TRY(identifier(id));
  VL_ASSIGN(Endpoint one, endpoint(first, false));
  VL_ASSIGN(Endpoint two, endpoint(second, false));
  VL_TRY(platform::parse_ipv4(two.host));
  // Nothing is changed until all the texts have parsed, so an error leaves the seeds and any
  // earlier gateway as they were. The gateway's endpoints leave the seed list so that they are not
  // listed twice.
  std::erase_if(seeds_, [&](const Endpoint& seed) { return seed == one || seed == two; });
  // Index 1 marks the second endpoint as the last one used, so the first attempt goes to the first
  // endpoint.
  gateway_ = Gateway{std::string(id), {std::move(one), std::move(two)}, clock_.instant(), 1};
  return {};
}

Status Mesh::configure(bool introductions, const std::vector<std::string>& ignore) {
  // Collected aside, so that one bad text leaves the former list and flag in place.
  std::vector<platform::Ipv4> addresses;
  for (const std::string& text : ignore) {
    VL_ASSIGN(const platform::Ipv4 address, platform::parse_ipv4(text));
    addresses.push_back(address);
  }
  ignored_ = std::move(addresses);
  introductions_ = introductions;
  // Every successful parse starts LAN discovery afresh: its socket, timers and quiet periods are
  // discarded even when the settings are unchanged.
  lan_.reset();
  if (introductions && (listen_port_ == 30444 || listen_port_ == 30446)) {
    VL_ASSIGN(lan::Lan lan, lan::Lan::create(chain_, id(), listen_port_, clock_.instant()));
    lan_ = std::move(lan);
  }
  return {};
}

void Mesh::set_public(const std::vector<std::pair<std::string, std::string>>& validators) {
  std::map<std::string, std::string> keys;
  for (const auto& [identifier_text, key] : validators) keys.insert_or_assign(identifier_text, key);
  // Replaces the whole map, so a validator left out of the list loses its key here.
  discovery_.public_keys = std::move(keys);
}

void Mesh::set_active(const std::vector<std::string>& identifiers, std::uint64_t minimum_limit, bool relay,
                      std::string_view tip) {
  // The set removes repeated identifiers, so the limit grows with distinct validators only.
  std::set<std::string> active(identifiers.begin(), identifiers.end());
  const std::uint64_t n = active.size();
  std::uint64_t wanted = transport::saturating_mul(limit_per_validator, n);
  // Compared by subtraction, since the saturated product plus the base could wrap around to a
  // small limit.
  wanted = wanted > limit_ceiling - limit_base ? limit_ceiling : wanted + limit_base;
  // The ceiling is applied last, so even a larger requested minimum cannot exceed it.
  wanted = std::min(std::max(wanted, minimum_limit), limit_ceiling);
  budgets_.raise_limit(wanted);
  compact_ = relay;
  // Without relay mode or a valid tip this is empty, and live then answers false for every peer.
  relay_tip_ = relay && identifier(tip).ok() ? std::string(tip) : std::string();
  if (active != active_) {
    const std::uint64_t now = clock_.now();
    // Needs both the old and the new set, so active_ is replaced only after the loop. A contact
    // that enters or leaves the set marks the file, whose text depends on the set. Fresh records
    // of all active validators are sent out, not just those of new ones.
    for (const auto& [contact_id, record] : contacts_.records) {
      const bool was = active_.count(contact_id) != 0;
      const bool is = active.count(contact_id) != 0;
      if (was != is) contacts_dirty_ = true;
      if (is && discovery::fresh_record(record, now)) relay_contact(contact_id, record, std::nullopt);
    }
    active_ = std::move(active);
    discovery_.reset();
  }
  active_known_ = true;
  // Must come after active_ and active_known_ are updated, because outsider reads both and answers
  // false until the set is known.
  for (const auto& [peer, session] : sessions_) session->set_outsider(outsider(peer));
  const std::lock_guard<std::mutex> hold(relay_lock_);
  relay_.set_active(active_, relay, relay_tip_);
}

bool Mesh::send(const std::string& peer, const json::Value& message) {
  const auto found = sessions_.find(peer);
  if (found == sessions_.end()) return false;
  Result<transport::Packet> packet = transport::data(message, budgets_.current_limit(), compact_);
  if (!packet.ok()) return false;
  return found->second->outbox().queue(*packet);
}

void Mesh::flood(const json::Value& message, bool payment) {
  // Encoded before the lock is taken, which keeps the relay free meanwhile. A message that cannot
  // be encoded is dropped without a report.
  Result<transport::Packet> packet = transport::data(message, budgets_.current_limit(), compact_);
  if (!packet.ok()) return;
  const std::lock_guard<std::mutex> hold(relay_lock_);
  relay_.broadcast(id(), message, *packet, payment);
}

std::vector<std::string> Mesh::peers() const {
  std::vector<std::string> out;
  for (const auto& [peer, session] : sessions_) out.push_back(peer);
  return out;
}

// The session stays owned by the map; the pointer is invalid once the peer is removed or its
// session is replaced.
const transport::Session* Mesh::session(const std::string& peer) const {
  const auto found = sessions_.find(peer);
  return found == sessions_.end() ? nullptr : found->second.get();
}

void Mesh::remove(const std::string& peer) {
  if (const auto found = sessions_.find(peer); found != sessions_.end()) {
    // The session leaves the map first and is destroyed at the end of this block, before
    // relay_lock_ is taken, so stopping it does not hold up the relay. The relay and discovery
    // entries are cleared even when there was no session.
    const std::unique_ptr<transport::Session> session = std::move(found->second);
    sessions_.erase(found);
  }
  {
    const std::lock_guard<std::mutex> hold(relay_lock_);
    relay_.disconnected(peer, clock_.instant());
  }
  discovery_.forget(peer);
}

void Mesh::hint(const std::string& peer, platform::Ipv4Endpoint address, Instant now) {
  if (peer == id() || active_.count(peer) == 0 ||
      std::find(ignored_.begin(), ignored_.end(), address.ip) != ignored_.end()) {
    return;
  }
  // A full table refuses new peers, but a peer already in it can still get a new address and
  // another 120 seconds.
  if (hints_.count(peer) == 0 && hints_.size() >= hint_slots) return;
  hints_.insert_or_assign(peer, Hint{Endpoint{platform::to_text(address.ip), address.port}, now + hint_life});
}

std::vector<std::string> Mesh::endpoints() const {
  std::vector<std::string> out;
  if (!lan_) return out;
  for (const platform::Interface& i : lan_->interfaces) {
    out.push_back(platform::to_text(platform::Ipv4Endpoint{i.address, lan_->port}));
  }
  return out;
}

Status Mesh::announce() {
  if (!advertised_) return {};
  const std::uint64_t now = clock_.now();
  if (contacts_.own) {
    // A record without a readable time is renewed at once, while a time ahead of the clock counts
    // as recent.
    const std::optional<std::uint64_t> made = contacts_.own->find("time")->as_u64();
    if (made && now < *made + discovery::renew_after) return {};
  }
  json::Value record = json::Object{
      {"chain", chain_},
      {"public", crypto::b64(key_->public_key())},
      {"address", platform::to_text(*advertised_)},
      {"time", now},
  };
  // Signed before the signature field is added, so the signature covers the four fields above and
  // not itself.
  VL_ASSIGN(const std::string signature, key_->sign(message("peer-contact", record)));
  record.as_object()->set("signature", crypto::b64(signature));
  relay_contact(id(), record, std::nullopt);
  contacts_.own = std::move(record);
  return {};
}

Status Mesh::learn(const json::Value& record, const std::optional<std::string>& from) {
  std::string learnt_id;
  VL_ASSIGN(const discovery::Learnt learnt,
            contacts_.learn(record, chain_, id(), active_, clock_.now(), learnt_id));
  // Records loaded from the file come without a sender, so loading neither marks the file for
  // rewriting nor sends anything.
  if (learnt == discovery::Learnt::stored && from && active_.count(learnt_id) != 0) {
    contacts_dirty_ = true;
    relay_contact(learnt_id, record, from);
  }
  return {};
}

void Mesh::relay_contact(const std::string& contact_id, const json::Value& record,
                         const std::optional<std::string>& from) {
  const transport::Packet frame = discovery::contact(record);
  for (auto& [peer, session] : sessions_) {
    // Skips the node the record describes and the peer it came from, so a record does not go
    // straight back. A frame that cannot be queued is lost for that session.
    if (peer != contact_id && (!from || peer != *from)) session->outbox().queue(frame);
  }
}

bool Mesh::live(const std::string& peer) const {
  // The empty tip is ruled out first, as it would otherwise match a session whose own tip is
  // empty.
  if (relay_tip_.empty() || active_.count(peer) == 0 || active_.count(id()) == 0) return false;
  const auto found = sessions_.find(peer);
  return found != sessions_.end() && found->second->tip == relay_tip_;
}

void Mesh::load_contacts() {
  Result<std::string> bytes = platform::read_file(contacts_.path.string(), discovery::file_limit);
  // An unreadable file, such as a missing one on first start, is passed over in silence. Broken
  // text is reported and nothing is loaded, while a single bad record is reported and costs only
  // itself.
  if (!bytes.ok()) return;
  Result<json::Array> records = discovery::read_file_text(*bytes);
  if (!records.ok()) {
    drop("", "contacts", records.error());
    return;
  }
  for (const json::Value& record : *records) {
    if (Status learnt = learn(record, std::nullopt); !learnt.ok()) drop("", "contacts", learnt.error());
  }
}

void Mesh::save_contacts() {
  if (!contacts_dirty_) return;
  const std::string text = contacts_.file_text(active_, clock_.now());
  std::filesystem::path temporary = contacts_.path;
  // Gives "contacts.tmp" in the same directory as "contacts.json".
  temporary.replace_extension("tmp");
  const Status saved = platform::replace(contacts_.path.string(), temporary.string(), text);
  if (saved.ok()) {
    contacts_dirty_ = false;
  } else {
    drop("", "save", saved.error());
  }
}

// The callback must not call back into flood, remove, set_active or this method: they take the
// same lock, and std::mutex is not recursive. The reference is protected only until the callback
// returns.
void Mesh::inspect_relay(const std::function<void(const relay::Relay&)>& read) const {
  const std::lock_guard<std::mutex> hold(relay_lock_);
  read(relay_);
}

}  // namespace veloran::peers
