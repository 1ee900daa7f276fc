/*
 * Turns a request into a reply on that request's own channel. One without a body is routed by its
 * path segments to data read from the node; one with a body passes the write counters first and
 * then goes to pay or act, which answer it or move it into `waiting` or `links`. flush later
 * settles those lists: links first, then another enqueue for operations the pool was too busy for,
 * then one sweep over `waiting`. Inside handle, a failed call goes through answer_failure, so a
 * storage error travels up while other failures become replies.
 */
#include "api/api.h"

#include <algorithm>
#include <array>
#include <utility>

#include "crypto/address.h"
#include "crypto/base64.h"
#include "crypto/key.h"
#include "lib/hex.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/message.h"
#include "light/light.h"
#include "protocol/generation.h"
#include "protocol/values.h"
#include "wire/frame.h"

namespace veloran::api {

namespace {

using protocol::Generation;

// The cap for a packed ledger record; a light certificate is packed under the state's frame_budget
// instead.
constexpr std::uint64_t record_frame_limit = 4294967295;
// Where a claim body is cut: of its 57179 bytes the first 2696 are the key and the remaining 54483
// the signature. pay checks the exact size before it cuts.
constexpr std::size_t public_key_size = 2696;
// Part of the bytes a claimant signs, so a changed character here makes existing claim signatures
// fail. The zero byte that follows it in the signed text is added in pay.
constexpr std::string_view claim_domain = "ZT/pilot/claim/v1";

// Decides two things: whether transfers have a write counter of their own, and whether 136 or 24
// requests may be parked in all.
bool batch_generation(Generation g) { return protocol::is_one_of(g, {Generation::v8, Generation::v9, Generation::v10}); }

// Once a request has been moved into a parked entry, pass the entry's request here, not the
// moved-from one.
void answer(http::Request& request, http::Response response) { request.reply.try_send(std::move(response)); }

// A storage error ends the run loop; any other failure is the requester's answer.
Status answer_failure(http::Request& request, const Error& error) {
  if (error.is_storage()) return error;
  // The message is a reply word only if failure knows it; other text leaves as "invalid".
  answer(request, failure(error.message()));
  return {};
}

// For successes only: a requester that asked for frames still gets its failures as JSON.
http::Response binary(std::string frame) { return {200, http::Kind::binary, std::move(frame)}; }

// The path's segments at every "/", empty ones kept.
std::vector<std::string> split(std::string_view path) {
  // "/api/network" gives "", "api", "network", so routes start at index 1; an empty path gives one
  // empty segment.
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    segments.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return segments;
    // After a trailing slash, start equals the path's size, where substr still yields an empty
    // view: "/api/" ends in an empty segment and so matches no route of two words.
    start = slash + 1;
  }
}

// Skips the first segment, which read has already found empty. The size test comes first because
// std::equal reads as many segments as there are words.
bool is(const std::vector<std::string>& segments, std::initializer_list<std::string_view> words) {
  if (segments.size() != words.size() + 1) return false;
  return std::equal(words.begin(), words.end(), segments.begin() + 1);
}

Status record_reply(replica::Node& node, http::Request& request, const std::string& height, bool frame) {
  const Result<std::uint64_t> number = light::number(height);
  if (!number.ok()) return answer_failure(request, number.error());
  Result<json::Value> record = node.record(*number);
  if (!record.ok()) return answer_failure(request, record.error());
  if (!frame) {
    answer(request, ok(*record));
    return {};
  }
  // A record that cannot be packed is answered with an error; there is no fallback to JSON.
  Result<std::string> packed = wire::pack("ZT8R", *record, record_frame_limit);
  if (!packed.ok()) return answer_failure(request, packed.error());
  answer(request, binary(std::move(*packed)));
  return {};
}

// Marks a payment the current round proposes, or answers what the branch engine knows.
Status payment_progress(const replica::Node& node, const std::string& id, json::Value& value) {
  // What the branch engine knows replaces the whole value, and the consensus block is then not
  // looked at.
  if (node.branches) {
    if (std::optional<json::Value> pending = node.branches->pending(id)) {
      value = std::move(*pending);
      return {};
    }
  }
  const json::Value* block = node.consensus.pending_block();
  // With no pending block the value stays as the light index gave it, which is still a valid
  // answer.
  if (block == nullptr) return {};
  for (const json::Value& operation : protocol::operations(protocol::member_or_null(*block, "action"))) {
    if (operation.find("payment") == nullptr) continue;
    VL_ASSIGN(const std::string found, crypto::payment_id(operation));
    if (found == id) {
      // The value is an object here, since light_reply found a "height" member in it before
      // calling.
      value.as_object()->set("proposed", true);
      return {};
    }
  }
  return {};
}

Status light_reply(replica::Node& node, http::Request& request, const std::vector<std::string>& segments,
                   bool frames) {
  // read lets in only paths of at least three segments, so this range is valid; for exactly three
  // the query is empty.
  const std::vector<std::string> query(segments.begin() + 3, segments.end());
  Result<json::Value> value = node.index.light.get(node.state, query);
  if (!value.ok()) return answer_failure(request, value.error());
  if (frames && !query.empty() && query.front() == "certificate") {
    Result<std::string> packed = wire::pack("ZT9A", *value, node.state.frame_budget);
    if (!packed.ok()) return answer_failure(request, packed.error());
    answer(request, binary(std::move(*packed)));
    return {};
  }
  const json::Value* height = value->find("height");
  // Height 0 is the one case looked up further; a payment with another height is answered as it
  // stands. "/api/light/payment/A/P" splits into six segments, so P, at index 5, is the
  // identifier.
  if (segments.size() == 6 && segments[3] == "payment" && height != nullptr && height->as_u64() == 0u) {
    const Status progress = payment_progress(node, segments[5], *value);
    if (!progress.ok()) return answer_failure(request, progress.error());
  }
  answer(request, ok(*value));
  return {};
}

}  // namespace

http::Response ok(const json::Value& value) { return {200, http::Kind::json, canonical(value)}; }

http::Response failure(std::string_view word) {
  // Matched as whole texts: a longer message that merely contains "nonce" is not a conflict.
  static constexpr std::array<std::string_view, 13> conflicts = {
      "nonce", "stale", "funds", "recent", "locked", "claimed", "already",
      "unpaired", "exhausted", "empty stake", "insufficient", "reserve quorum", "min validators"};
  std::uint16_t status = 400;
  if (word == "busy" || word == "unavailable") {
    status = 503;
  } else if (word == "missing") {
    status = 404;
  } else if (word == "limited") {
    status = 429;
  } else if (std::find(conflicts.begin(), conflicts.end(), word) != conflicts.end()) {
    status = 409;
  } else {
    // Replaces the word as well as keeping status 400, so the detail stays inside: "size" from pay
    // and "oversize" from act both reach the requester as "invalid".
    word = "invalid";
  }
  return {status, http::Kind::json, canonical(json::Object{{"error", word}})};
}

// The presence of a body decides, so an empty one is still a write. The request is held by value,
// which lets pay and act move it into an entry that outlives this call.
Status Api::handle(replica::Node& node, http::Request request) {
  if (!request.body) return read(node, request);
  return write(node, request);
}

Status Api::read(replica::Node& node, http::Request& request) {
  const std::vector<std::string> segments = split(request.path);
  const protocol::State& state = node.state;
  // Frames need both a requester that accepts them and generation v9 or v10; v8 counts as a batch
  // generation elsewhere but still answers in JSON here.
  const bool frames = request.binary && protocol::is_one_of(state.protocol, {Generation::v9, Generation::v10});
  // Holds exactly for paths that begin with a slash; the size test excludes the empty path, whose
  // single segment is empty too.
  if (segments.front().empty() && segments.size() >= 2) {
    if (is(segments, {"api", "network"})) {
      answer(request, ok(json::Object{{"chain", state.chain},
                                      {"config", node.profile.genesis},
                                      {"height", state.height},
                                      {"tip", state.tip},
                                      {"wallet_codes", node.wallet_codes()},
                                      // Only this user's local processes reach the API.
                                      {"local_only", true},
                                      {"compact", node.index.light.ready(state)}}));
      return {};
    }
    if (segments.size() == 4 && segments[1] == "api" && segments[2] == "blocks") {
      return record_reply(node, request, segments[3], frames);
    }
    // Must stay ahead of the general light route below, which would otherwise take "record" as a
    // light query.
    if (segments.size() == 5 && segments[1] == "api" && segments[2] == "light" && segments[3] == "record") {
      return record_reply(node, request, segments[4], frames);
    }
    // The node route answers in JSON even when the requester accepts frames.
    if (segments.size() == 5 && segments[1] == "node" && segments[2] == "v1" && segments[3] == "blocks") {
      return record_reply(node, request, segments[4], false);
    }
    if (is(segments, {"node", "v1", "genesis"})) {
      answer(request, ok(node.profile.genesis));
      return {};
    }
    if (is(segments, {"node", "v1", "health"})) {
      answer(request, http::Response{204, http::Kind::json, {}});
      return {};
    }
    if (is(segments, {"node", "v1", "status"})) {
      Result<json::Value> status = node.status();
      if (!status.ok()) return answer_failure(request, status.error());
      answer(request, ok(*status));
      return {};
    }
    if (segments.size() >= 3 && segments[1] == "api" && segments[2] == "light") {
      return light_reply(node, request, segments, frames);
    }
  }
  answer(request, failure("missing"));
  return {};
}

// Counts before it routes, so a write to an unknown path also uses up part of the window.
Status Api::write(replica::Node& node, http::Request& request) {
  const Instant now = node.clock.instant();
  replica::ApiLimits& limits = node.api_limits;
  const bool transfer = batch_generation(node.state.protocol) && request.path == "/api/transfer";
  // A window opens with the first write after the last one ran out, not at fixed clock times: a
  // write 59 s in is still counted with the old ones, one at 60 s starts afresh.
  if (!limits.window || now - *limits.window >= window_length) {
    limits.window = now;
    limits.clients.clear();
    limits.counts = {0, 0};
  }
  // Index 0 counts transfers on batch generations. On earlier generations transfers share index 1,
  // and its limit of 360, with all other writes.
  const std::size_t kind = transfer ? 0 : 1;
  if (limits.counts[kind] >= (transfer ? transfer_writes : other_writes)) {
    answer(request, failure("limited"));
    return {};
  }
  // try_emplace keeps an existing count and starts a new requester at 0. Coming after the class
  // check, it adds no entry for a requester while the class is full.
  std::uint32_t& written = limits.clients.try_emplace(request.client, 0).first->second;
  if (written >= client_writes) {
    answer(request, failure("limited"));
    return {};
  }
  // Both counts move only after both checks have passed, so a refused write uses up nothing.
  ++limits.counts[kind];
  ++written;
  if (request.path == "/api/claim") return pay(node, request, true);
  if (request.path == "/api/transfer") return pay(node, request, false);
  if (request.path == "/node/v1/action") return act(node, request);
  answer(request, failure("missing"));
  return {};
}

// The checks run from cheap to costly: parking room, size, a payment already held, then a claim's
// signature check and the signing of its reward. An accepted operation and a "busy" one both end
// in `waiting`; the receipt itself is not sent.
Status Api::pay(replica::Node& node, http::Request& request, bool claim) {
  const protocol::State& state = node.state;
  const std::string& body = *request.body;
  const std::size_t claims = static_cast<std::size_t>(
      std::count_if(waiting.begin(), waiting.end(), [](const Waiting& entry) { return entry.claim; }));
  const std::size_t parked = waiting.size() + links.size();
  // The total can bind before the caps per class: on batch generations 24 claims and 112 payments
  // make 136, so the next payment is refused although 112 is below 128. The subtraction cannot
  // wrap, as claims are counted from the same list.
  if (parked >= (batch_generation(state.protocol) ? parked_on_batches : parked_before_batches) ||
      (claim ? claims >= parked_claims : waiting.size() - claims >= parked_payments)) {
    answer(request, failure("busy"));
    return {};
  }
  if (body.size() != (claim ? claim_size : payment_size)) {
    answer(request, failure("size"));
    return {};
  }
  json::Value operation = json::Object{{"payment", crypto::b64(body)}};
  Result<std::string> id = crypto::payment_id(operation);
  if (!id.ok()) return answer_failure(request, id.error());
  // A payment sent again after it was indexed gets its height at once, without a second enqueue
  // or, for a claim, a second signature check.
  if (const auto held = node.index.light.payments.find(*id); held != node.index.light.payments.end()) {
    answer(request, ok(json::Object{{"height", held->second}}));
    return {};
  }
  if (claim) {
    if ((state.protocol == Generation::v10 && !state.testnet) || node.profile.funding == nullptr) {
      answer(request, failure("unavailable"));
      return {};
    }
    Result<std::string> chain = from_hex(state.chain);
    if (!chain.ok()) return answer_failure(request, chain.error());
    // The claimant signs its own key too, as the ledger checks the claim record.
    const std::string_view bytes(body);
    // This view points into the request's body, so its last use must come before the request is
    // moved into the entry.
    const std::string_view key = bytes.substr(0, public_key_size);
    std::string signed_bytes(claim_domain);
    signed_bytes.push_back('\0');
    signed_bytes += *chain;
    signed_bytes += key;
    const Status verified = crypto::verify(key, signed_bytes, bytes.substr(public_key_size));
    if (!verified.ok()) return answer_failure(request, verified.error());
    // The reward signature covers the base64 text of the payment, not the raw body.
    Result<std::string> reward =
        node.profile.funding->sign64(message("reward", *operation.find("payment")));
    if (!reward.ok()) return answer_failure(request, reward.error());
    operation.as_object()->set("reward", std::move(*reward));
  }
  Result<json::Value> receipt = node.enqueue(operation);
  // From here the request belongs to the entry, and `body` must not be used again. The clock is
  // read anew, so time spent on signature work does not shorten the 70 s wait.
  Waiting entry{std::move(request), std::move(*id), node.clock.instant() + payment_wait, 0, std::nullopt, claim};
  if (!receipt.ok()) {
    if (receipt.error().is_storage() || receipt.error().message() != "busy") {
      return answer_failure(entry.request, receipt.error());
    }
    // Remembering the height holds the retry back until the ledger has moved on.
    entry.attempt = state.height;
    entry.retry = std::move(operation);
  }
  waiting.push_back(std::move(entry));
  return {};
}

Status Api::act(replica::Node& node, http::Request& request) {
  const std::string& body = *request.body;
  if (body.size() > action_size) {
    answer(request, failure("oversize"));
    return {};
  }
  Result<json::Value> value = loads(body, action_size);
  if (!value.ok()) return answer_failure(request, value.error());
  // Tested before submit, so a pairing action refused for lack of room has not reached the node.
  if (protocol::member_or_null(*value, "staking") == json::Value("pair") &&
      (links.size() >= parked_links || waiting.size() + links.size() >= parked_on_batches)) {
    answer(request, failure("busy"));
    return {};
  }
  Result<json::Value> result = node.submit(*value);
  if (!result.ok()) return answer_failure(request, result.error());
  // A "waiting" text means the answer depends on a link still to be seen, so the request is
  // parked; other results are replied to at once.
  if (const json::Value* link = result->find("waiting"); link != nullptr && link->is_string()) {
    links.push_back(WaitingLink{std::move(request), *link->as_string(), node.clock.instant() + link_wait,
                                node.state.height});
    return {};
  }
  answer(request, ok(*result));
  return {};
}

Status Api::flush(replica::Node& node) {
  const Instant now = node.clock.instant();
  VL_TRY(flush_links(node, now));
  if (waiting.empty()) return {};
  // Once the round has timed out or the branch engine has chosen a path, a payment is told it is
  // queued instead of waiting for a block.
  const bool settled = node.consensus.phase() == "timeout" ||
                       (node.branches && !node.branches->choice().path().empty());
  // Runs before the sweep, so an operation enqueued just now can be answered as queued in this
  // same pass.
  VL_TRY(retry_parked(node, now));
  const auto& payments = node.index.light.payments;
  std::vector<Waiting> kept;
  for (Waiting& entry : waiting) {
    if (entry.answered) continue;
    // The index is asked before the deadline, so a payment that arrives in the last moment is
    // answered with its height, not "busy".
    if (const auto held = payments.find(entry.id); held != payments.end()) {
      answer(entry.request, ok(json::Object{{"height", held->second}}));
    } else if (!entry.claim && settled && !entry.retry) {
      answer(entry.request, ok(json::Object{{"height", 0}, {"queued", true}}));
    } else if (now < entry.deadline) {
      kept.push_back(std::move(entry));
    } else {
      answer(entry.request, failure("busy"));
    }
  }
  waiting = std::move(kept);
  return {};
}

// From the last entry to the first; an answered entry's place is taken by the last.
Status Api::flush_links(replica::Node& node, Instant now) {
  // The test reads i before lowering it, so three links are visited as 2, 1, 0 and an empty list
  // not at all.
  for (std::size_t i = links.size(); i-- > 0;) {
    WaitingLink& entry = links[i];
    VL_ASSIGN(const bool received, node.link_received(entry.link, entry.scanned));
    if (received) {
      answer(entry.request, ok(json::Object{{"queued", true}}));
    } else if (!(now < entry.deadline)) {
      answer(entry.request, failure("unpaired"));
    } else {
      continue;
    }
    // The last entry was already visited in this pass, so moving it here skips none. With four
    // links and index 1 answered, entry 3 moves to 1 and the walk goes on at 0. The test avoids
    // moving an entry onto itself.
    if (i != links.size() - 1) entry = std::move(links.back());
    links.pop_back();
  }
  return {};
}

// One enqueue per parked operation and new ledger height, while its deadline is ahead.
Status Api::retry_parked(replica::Node& node, Instant now) {
  for (Waiting& entry : waiting) {
    // Expired and already indexed entries are left to the sweep in flush, which answers them.
    if (!(now < entry.deadline) || node.index.light.payments.contains(entry.id)) continue;
    // An operation found busy at height 7 is passed over while the height is 7 and tried again at
    // the first flush at 8.
    if (!entry.retry || entry.attempt == node.state.height) continue;
    Result<json::Value> receipt = node.enqueue(*entry.retry);
    if (receipt.ok()) {
      // An empty retry marks the operation as enqueued, which allows the queued reply in flush.
      entry.retry.reset();
    } else if (receipt.error().is_storage()) {
      return receipt.error();
    } else if (receipt.error().message() == "busy") {
      entry.attempt = node.state.height;
    } else {
      answer(entry.request, failure(receipt.error().message()));
      // The entry stays in the list, as the loop is still walking it; the flag makes the sweep
      // drop it.
      entry.answered = true;
    }
  }
  return {};
}

}  // namespace veloran::api
