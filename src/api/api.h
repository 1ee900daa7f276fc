// The private API: answers the requests of local programs (the wallet, operator tools)
// from the node's state and takes their payments and claims into the pool. Runs on the
// run loop's thread between node steps, with the node to itself; nothing is locked.
//
// For the run loop: pass every request the transport forwards to `handle`, and call
// `flush` once after every node step. Each request is answered at most once, through
// its own reply channel, either inside `handle` or by a later `flush` (a parked
// payment or claim waits at most 70 s, a pairing action at most 12 s); dropping the
// Api drops the parked requests without a reply. An error from either call is a
// storage error (SQLite or the file system) and must end the run loop; every other
// failure is answered as {"error": word} with the status of `failure`.
//
// Reads (no body): "/api/network", "/api/blocks/H", "/api/light/record/H",
// "/node/v1/blocks/H", "/node/v1/genesis", "/node/v1/health", "/node/v1/status", and
// the light queries "/api/light/...". Writes (a body): "/api/transfer", "/api/claim",
// "/node/v1/action" (a client request for Node::submit), counted per requester and per
// class in 60-second windows in the node's `api_limits`. "/node/v1/action" answers a
// plain operation at once with the pool's receipt: its "height" is the next height at
// admission, not the block that holds it, and until that block the pool refuses the
// account's next nonce ("nonce"), as it judges each payment on the stored state.
//
// Error words given as replies, in the order checked:
//   reads:  "missing" (route), light::number's, Node::record's ("missing"), pack's,
//           Node::status's, light::Light::get's, payment_id's
//   writes: "limited" (class, then requester), "missing" (route); payments and
//           claims: "busy" (parked in all, claims, payments), "size", payment_id's;
//           claims: "unavailable" (no public grants, no funding key), the signature
//           check's, signing's; then Node::enqueue's ("busy" parks the request for a
//           retry instead); actions: "oversize", the strict reader's, "busy" (a
//           pairing action with 16 links or 136 requests parked), Node::submit's
//   flush:  "unpaired" (a link not seen in 12 s); a failed retry's enqueue error;
//           "busy" (deadline passed)
// Storage errors returned: the node's (record, status, enqueue, submit) from handle;
// Node::link_received's and a retried enqueue's from flush.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "lib/clock.h"
#include "lib/error.h"
#include "lib/json/value.h"
#include "replica/node.h"

namespace veloran::api {

inline constexpr std::chrono::seconds payment_wait{70};
inline constexpr std::chrono::seconds link_wait{12};
inline constexpr std::chrono::seconds window_length{60};
inline constexpr std::uint32_t transfer_writes = 1920;  // per window, transfers on batch generations
inline constexpr std::uint32_t other_writes = 360;      // per window, every other write
inline constexpr std::uint32_t client_writes = 24;      // per window and requester
inline constexpr std::size_t parked_on_batches = 136;
inline constexpr std::size_t parked_before_batches = 24;
inline constexpr std::size_t parked_claims = 24;
inline constexpr std::size_t parked_payments = 128;
inline constexpr std::size_t parked_links = 16;  // before a pairing action is refused
inline constexpr std::size_t action_size = 300000;
inline constexpr std::size_t claim_size = 57179;    // public key and signature
inline constexpr std::size_t payment_size = 57323;  // one binary transfer

// {200, JSON, canonical(value)}.
http::Response ok(const json::Value& value);
// {"error": word} with the word's status: 503 "busy", "unavailable"; 404 "missing";
// 429 "limited"; 409 for the refusals a requester can act on ("nonce", "stale",
// "funds", ...); any other text is 400 {"error":"invalid"}.
http::Response failure(std::string_view word);

// A parked payment or claim.
struct Waiting {
  http::Request request;
  std::string id;  // payment identifier
  Instant deadline;
  std::uint64_t attempt = 0;  // ledger height of the last enqueue that answered "busy"
  std::optional<json::Value> retry;  // the operation still to enqueue, after a "busy"
  bool claim = false;
  // Set when a retry failed and its failure was the reply: the sweep then drops the
  // entry without answering it again.
  bool answered = false;
};

// A parked pairing action, waiting for its link to reach the pool or a block.
struct WaitingLink {
  http::Request request;
  std::string link;  // the "waiting" value Node::submit gave
  Instant deadline;
  std::uint64_t scanned = 0;  // blocks up to this height were searched
};

class Api {
 public:
  // Answers or parks the request; see the file comment.
  Status handle(replica::Node& node, http::Request request);
  // Answers what the last node step settled and what waited too long.
  Status flush(replica::Node& node);

  std::vector<Waiting> waiting;  // in parking order
  std::vector<WaitingLink> links;

 private:
  Status read(replica::Node& node, http::Request& request);
  Status write(replica::Node& node, http::Request& request);
  Status pay(replica::Node& node, http::Request& request, bool claim);
  Status act(replica::Node& node, http::Request& request);
  Status flush_links(replica::Node& node, Instant now);
  Status retry_parked(replica::Node& node, Instant now);
};

}  // namespace veloran::api
