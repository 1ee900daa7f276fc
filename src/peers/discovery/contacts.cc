#include "peers/discovery/contacts.h"

#include "crypto/address.h"
#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/message.h"
#include "peers/endpoint.h"
#include "wire/record.h"

namespace veloran::peers::discovery {

namespace {
constexpr std::uint64_t past_window = 86400;
constexpr std::uint64_t future_window = 120;
}  // namespace

bool is_public(platform::Ipv4 a) {
  using platform::ipv4;
  return !(a.within(ipv4(0, 0, 0, 0), 8) || a.within(ipv4(10, 0, 0, 0), 8) || a.within(ipv4(100, 64, 0, 0), 10) ||
           a.within(ipv4(127, 0, 0, 0), 8) || a.within(ipv4(169, 254, 0, 0), 16) ||
           a.within(ipv4(172, 16, 0, 0), 12) || a.within(ipv4(192, 0, 0, 0), 24) ||
           a.within(ipv4(192, 0, 2, 0), 24) || a.within(ipv4(192, 88, 99, 0), 24) ||
           a.within(ipv4(192, 168, 0, 0), 16) || a.within(ipv4(198, 18, 0, 0), 15) ||
           a.within(ipv4(198, 51, 100, 0), 24) || a.within(ipv4(203, 0, 113, 0), 24) ||
           a >= ipv4(224, 0, 0, 0));
}

bool fresh(std::uint64_t t, std::uint64_t now) {
  const std::uint64_t lower = now < past_window ? 0 : now - past_window;
  return t > lower && t <= now + future_window;
}

bool fresh_record(const json::Value& record, std::uint64_t now) {
  const json::Value* time = record.find("time");
  const std::optional<std::uint64_t> t = time != nullptr ? time->as_u64() : std::nullopt;
  return t && fresh(*t, now);
}

Result<platform::Ipv4Endpoint> contact_address(std::string_view text) {
  VL_ASSIGN(const Endpoint parsed, endpoint(text, false));
  VL_ASSIGN(const platform::Ipv4 ip, platform::parse_ipv4(parsed.host));
  if (!is_public(ip)) return fail("public IPv4 address");
  return platform::Ipv4Endpoint{ip, parsed.port};
}

Result<platform::Ipv4Endpoint> observed(const json::Value& value, std::string_view key) {
  const json::Value* host = value.find(key);
  if (host == nullptr || !host->is_string()) return fail("IPv4");
  VL_ASSIGN(const platform::Ipv4 ip, platform::parse_ipv4(*host->as_string()));
  const json::Value* port_value = value.find("port");
  const std::optional<std::uint64_t> port = port_value != nullptr ? port_value->as_u64() : std::nullopt;
  if (!port) return fail("port");
  if (*port > 65535) return fail("number too large");
  if (*port < 1024 || !is_public(ip)) return fail("observed endpoint");
  return platform::Ipv4Endpoint{ip, static_cast<std::uint16_t>(*port)};
}

std::uint64_t stamp(const json::Value& body) {
  const json::Value* value = body.find("stamp");
  return value != nullptr ? value->as_u64().value_or(0) : 0;
}

transport::Packet contact(const json::Value& record) {
  return transport::packet(canonical(json::Array{"contact", record}));
}

Result<Learnt> Contacts::learn(const json::Value& record, std::string_view chain, std::string_view own_id,
                               const std::set<std::string>& active, std::uint64_t now, std::string& id) {
  VL_TRY(wire::fields(record, {"chain", "public", "address", "time", "signature"}));
  const std::string* their_chain = record.find("chain")->as_string();
  if (their_chain == nullptr || *their_chain != chain || !fresh_record(record, now)) {
    return fail("wrong chain or expired");
  }
  const std::string* address = record.find("address")->as_string();
  if (address == nullptr) return fail("address");
  VL_TRY(contact_address(*address));
  const std::string* key_text = record.find("public")->as_string();
  if (key_text == nullptr) return fail("contact key");
  VL_ASSIGN(const std::string key, crypto::un64(*key_text, crypto::public_key_size));
  VL_ASSIGN(id, crypto::address(key));
  if (id == own_id) return fail("self");
  const std::uint64_t time = *record.find("time")->as_u64();
  if (const auto stored = records.find(id); stored != records.end()) {
    const std::optional<std::uint64_t> stored_time = stored->second.find("time")->as_u64();
    if (stored_time && *stored_time >= time) return Learnt::ignored;
  }
  const std::string* signature = record.find("signature")->as_string();
  if (signature == nullptr) return fail("signature");
  json::Value unsigned_record = record;
  unsigned_record.as_object()->erase("signature");
  VL_TRY(crypto::check_signature(*key_text, *signature, message("peer-contact", unsigned_record)));
  if (records.size() >= record_slots && records.count(id) == 0) {
    auto evicted = records.begin();
    while (evicted != records.end() && active.count(evicted->first) != 0) ++evicted;
    if (evicted == records.end()) return Learnt::dropped;
    records.erase(evicted);
  }
  records.insert_or_assign(id, record);
  return Learnt::stored;
}

std::string Contacts::file_text(const std::set<std::string>& active, std::uint64_t now) const {
  json::Array kept;
  for (const auto& [identifier, record] : records) {
    if (active.count(identifier) != 0 && fresh_record(record, now)) kept.push_back(record);
  }
  return canonical(json::Value(std::move(kept)));
}

Result<json::Array> read_file_text(std::string_view bytes) {
  if (bytes.size() > file_limit) return fail("oversize");
  VL_ASSIGN(json::Value value, Unique::read(bytes));
  json::Array* items = value.as_array();
  if (items == nullptr || items->size() > record_slots) return fail("contacts");
  return std::move(*items);
}

}  // namespace veloran::peers::discovery
