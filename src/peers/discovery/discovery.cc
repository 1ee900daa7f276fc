#include "peers/discovery/discovery.h"

#include <algorithm>

#include "crypto/key.h"
#include "lib/message.h"
#include "peers/discovery/contacts.h"
#include "wire/record.h"

namespace veloran::peers::discovery {

namespace {

constexpr std::string_view offer_domain = "introduce/v1";
constexpr std::uint64_t pass_every = 3;
constexpr std::uint64_t attempt_quiet = 25;
constexpr std::uint64_t observed_quiet = 60;
constexpr std::uint64_t offer_quiet = 50;
constexpr std::uint64_t received_quiet = 40;
constexpr std::uint64_t offer_life = 90;
constexpr std::uint64_t offer_ahead = 15;
constexpr std::uint64_t pair_quiet = 30;
constexpr std::size_t attempt_slots = 15;

bool usable_listener(std::uint16_t port) { return port == 30444 || port == 30446; }

json::Value discover(json::Object inner) { return json::Object{{"discover", std::move(inner)}}; }

const std::string* text(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member != nullptr ? member->as_string() : nullptr;
}

Result<Actions> on_observed(Discovery& discovery, const Context& context, const SessionView& session,
                            const json::Value& x, std::uint64_t now) {
  VL_TRY(wire::fields(x, {"observed", "port"}));
  if (!session.outbound || !context.introductions || !usable_listener(context.listen_port)) return fail("opt-in");
  VL_ASSIGN(const platform::Ipv4Endpoint address, observed(x, "observed"));
  Actions actions;
  if (const auto sent = discovery.offers_sent.find(session.peer);
      sent != discovery.offers_sent.end() && now < stamp(sent->second) + offer_quiet) {
    return actions;
  }
  const json::Value body = json::Object{
      {"chain", std::string(context.chain)},      {"via", session.peer},
      {"member", context.key->address()},         {"host", platform::to_text(address.ip)},
      {"port", address.port},                     {"listen", context.listen_port},
      {"stamp", now},
  };
  VL_ASSIGN(std::string signature, context.key->sign64(message(offer_domain, body)));
  actions.sends.push_back(
      {session.peer, discover(json::Object{{"offer", json::Object{{"body", body}, {"signature", std::move(signature)}}}})});
  discovery.offers_sent[session.peer] = body;
  return actions;
}

Result<Actions> on_offer(Discovery& discovery, const Context& context, const SessionView& session,
                         const json::Value& x, std::uint64_t now) {
  VL_TRY(wire::fields(x, {"offer"}));
  if (session.outbound || discovery.observed_sent.count(session.peer) == 0) return fail("unrequested offer");
  Actions actions;
  if (const auto held = discovery.offers_received.find(session.peer);
      held != discovery.offers_received.end() && now < stamp(*held->second.find("body")) + received_quiet) {
    return actions;
  }
  const json::Value& offer = *x.find("offer");
  VL_ASSIGN(const auto parsed, parse_offer(discovery, context, offer, context.key->address(), session.peer, now));
  if (parsed.first != session.remote) return fail("address mismatch");
  discovery.offers_received[session.peer] = offer;
  return actions;
}

Result<Actions> on_other(Discovery& discovery, const Context& context, const SessionView& session,
                         const json::Value& x, std::uint64_t now) {
  VL_TRY(wire::fields(x, {"other"}));
  const auto own_offer = discovery.offers_sent.find(session.peer);
  if (own_offer == discovery.offers_sent.end()) return fail("no offer");
  const json::Value& other = *x.find("other");
  const json::Value* body = other.find("body");
  const std::string* member = body != nullptr ? text(*body, "member") : nullptr;
  if (member == nullptr) return fail("peer");
  VL_TRY(identifier(*member));
  const std::string& own = context.key->address();
  if (!session.outbound || *member == session.peer || *member == own || context.has_session(*member) ||
      stamp(own_offer->second) + offer_life < now || discovery.attempts.size() > attempt_slots) {
    return fail("introduction");
  }
  Actions actions;
  if (const auto acted = discovery.attempts.find(*member);
      acted != discovery.attempts.end() && now < acted->second + attempt_quiet) {
    return actions;
  }
  VL_ASSIGN(const auto parsed, parse_offer(discovery, context, other, session.peer, *member, now));
  const auto [address, listen] = parsed;
  const std::string* own_host = text(own_offer->second, "host");
  const bool same_router = own_host != nullptr && *own_host == platform::to_text(address.ip);
  const bool ignored = std::find(context.ignored->begin(), context.ignored->end(), address.ip) != context.ignored->end();
  if (same_router || ignored || address == session.local || address == session.remote ||
      (context.advertised && address == *context.advertised)) {
    return actions;
  }
  discovery.attempts[*member] = now;
  actions.introduce = Introduce{*member, address, address.port != listen, session.serial, session.local};
  return actions;
}

}  // namespace

void Discovery::forget(const std::string& peer) {
  observed_sent.erase(peer);
  offers_sent.erase(peer);
  offers_received.erase(peer);
  attempts.erase(peer);
}

void Discovery::reset() {
  std::map<std::string, std::string> keys = std::move(public_keys);
  *this = Discovery{};
  public_keys = std::move(keys);
}

Result<std::pair<platform::Ipv4Endpoint, std::uint16_t>> parse_offer(const Discovery& discovery,
                                                                     const Context& context,
                                                                     const json::Value& offer, std::string_view via,
                                                                     std::string_view member, std::uint64_t now) {
  VL_TRY(wire::fields(offer, {"body", "signature"}));
  const json::Value& body = *offer.find("body");
  VL_TRY(wire::fields(body, {"chain", "via", "member", "host", "port", "listen", "stamp"}));
  const std::string* chain = text(body, "chain");
  const std::string* body_via = text(body, "via");
  const std::string* body_member = text(body, "member");
  if (chain == nullptr || *chain != context.chain || body_via == nullptr || *body_via != via ||
      body_member == nullptr || *body_member != member || context.active->count(std::string(member)) == 0 ||
      context.active->count(std::string(via)) == 0) {
    return fail("introduction");
  }
  const std::uint64_t s = stamp(body);
  const std::uint64_t lower = now < offer_life ? 0 : now - offer_life;
  if (s < lower || s > now + offer_ahead) return fail("introduction");
  VL_ASSIGN(const platform::Ipv4Endpoint address, observed(body, "host"));
  const std::optional<std::uint64_t> listen = body.find("listen")->as_u64();
  if (!listen) return fail("port");
  if (*listen > 65535) return fail("number too large");
  if (!usable_listener(static_cast<std::uint16_t>(*listen))) return fail("listener");
  const auto key = discovery.public_keys.find(std::string(member));
  if (key == discovery.public_keys.end()) return fail("member key");
  const std::string* signature = text(offer, "signature");
  if (signature == nullptr) return fail("signature");
  VL_TRY(crypto::check_signature(key->second, *signature, message(offer_domain, body)));
  return std::pair<platform::Ipv4Endpoint, std::uint16_t>(address, static_cast<std::uint16_t>(*listen));
}

Result<Actions> handle(Discovery& discovery, const Context& context, const SessionView& session,
                       const json::Value& x, std::uint64_t now) {
  if (!session.live) return fail("inactive");
  if (!is_public(session.remote.ip) || session.remote.port <= 1023) return fail("public peer");
  if (x.find("observed") != nullptr) return on_observed(discovery, context, session, x, now);
  if (x.find("offer") != nullptr) return on_offer(discovery, context, session, x, now);
  return on_other(discovery, context, session, x, now);
}

Actions introduction_pass(Discovery& discovery, const std::vector<SessionView>& sessions, std::uint64_t now) {
  Actions actions;
  discovery.next_pass = now + pass_every;
  std::erase_if(discovery.attempts, [&](const auto& entry) { return now >= entry.second + attempt_quiet; });
  std::vector<const std::string*> candidates;
  for (const SessionView& session : sessions) {
    if (!session.live || session.outbound || !is_public(session.remote.ip) || session.remote.port <= 1023) continue;
    const auto sent = discovery.observed_sent.find(session.peer);
    if (sent == discovery.observed_sent.end() || now >= sent->second + observed_quiet) {
      discovery.observed_sent[session.peer] = now;
      actions.sends.push_back({session.peer, discover(json::Object{{"observed", platform::to_text(session.remote.ip)},
                                                                   {"port", session.remote.port}})});
    }
    const auto offer = discovery.offers_received.find(session.peer);
    if (offer != discovery.offers_received.end() && stamp(*offer->second.find("body")) + offer_life >= now) {
      candidates.push_back(&session.peer);
    }
  }
  const std::uint64_t n = candidates.size();
  if (n < 2) return actions;
  const std::uint64_t pairs = n * (n - 1) / 2;
  std::uint64_t k = discovery.rotation % pairs;
  discovery.rotation = k + 1 == pairs ? 0 : k + 1;
  std::uint64_t i = 0;
  while (k >= n - 1 - i) {  // pairs (0,1) ... (0,n-1), (1,2) ...
    k -= n - 1 - i;
    ++i;
  }
  const std::string& a = *candidates[i];
  const std::string& b = *candidates[i + 1 + k];
  if (discovery.last_pair && std::get<0>(*discovery.last_pair) == a && std::get<1>(*discovery.last_pair) == b &&
      now < std::get<2>(*discovery.last_pair)) {
    return actions;
  }
  discovery.last_pair = std::make_tuple(a, b, now + pair_quiet);
  actions.sends.push_back({b, discover(json::Object{{"other", discovery.offers_received.at(a)}})});
  actions.sends.push_back({a, discover(json::Object{{"other", discovery.offers_received.at(b)}})});
  return actions;
}

}  // namespace veloran::peers::discovery
