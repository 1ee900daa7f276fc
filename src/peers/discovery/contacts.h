// Signed contact records: a node with a public IPv4 endpoint signs
// {"address", "chain", "public", "time"} under "peer-contact" and sends it to every
// peer; nodes keep the fresh records of active validators and store them in
// "contacts.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json/value.h"
#include "peers/transport/frame.h"
#include "platform/net.h"

namespace veloran::peers::discovery {

inline constexpr std::size_t record_slots = 64;
inline constexpr std::size_t file_limit = 6291456;
inline constexpr std::uint64_t renew_after = 43200;  // seconds

// Globally routable: false for 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12,
// 192.0.0/24, 192.0.2/24, 192.88.99/24, 192.168/16, 198.18/15, 198.51.100/24,
// 203.0.113/24 and everything from 224.0.0.0 up.
bool is_public(platform::Ipv4 address);

// now − 86400 < t ≤ now + 120 (the lower bound 0 while now is below 86400).
bool fresh(std::uint64_t t, std::uint64_t now);
// The record's "time" is an unsigned integer that is fresh.
bool fresh_record(const json::Value& record, std::uint64_t now);

// A public IPv4 endpoint: endpoint()'s errors, the address parser's error for a host
// name, "public IPv4 address" for an address that is not public.
Result<platform::Ipv4Endpoint> contact_address(std::string_view text);

// value[key] as an observed public endpoint with value["port"]: "IPv4" (not a text), the
// address parser's error, "port" (not an unsigned integer), "number too large" (above
// 65535), "observed endpoint" (port below 1024 or the address not public).
Result<platform::Ipv4Endpoint> observed(const json::Value& value, std::string_view key);

// body["stamp"] when it is an unsigned integer, else 0.
std::uint64_t stamp(const json::Value& body);

// The contact frame ["contact", record].
transport::Packet contact(const json::Value& record);

enum class Learnt { stored, ignored, dropped };

struct Contacts {
  std::filesystem::path path;                 // "contacts.json" in the node directory
  std::optional<json::Value> own;             // this node's own signed record
  std::map<std::string, json::Value> records;  // other nodes', by identifier

  // Checks a record and keeps it, in this order: "expected object" / "unexpected
  // fields"; "wrong chain or expired"; "address" (not a text) and contact_address's
  // errors; "contact key" (not a text), the base64 decoder's and crypto::address's
  // errors; "self". A record not newer than the stored one is ignored before its
  // signature is checked; then "signature" (not a text) and the signature check's
  // errors. With 64 records stored and none for this node, the first stored record of
  // an inactive node gives way; when all are active the new one is dropped. A stored
  // record replaces the node's older one. On success `id` is the record's identifier.
  Result<Learnt> learn(const json::Value& record, std::string_view chain, std::string_view own_id,
                       const std::set<std::string>& active, std::uint64_t now, std::string& id);

  // Canonical JSON of the fresh stored records of active nodes, in identifier order.
  std::string file_text(const std::set<std::string>& active, std::uint64_t now) const;
};

// The records of a "contacts.json" text: "oversize" above 6291456 bytes, the strict
// reader's errors, "contacts" unless an array of at most 64 elements.
Result<json::Array> read_file_text(std::string_view bytes);

}  // namespace veloran::peers::discovery
