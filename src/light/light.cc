/*
 * Records which accounts and payments each accepted block touched, gathers validators' signatures
 * over the account tree of the current head, and answers wallet queries from both. `track` comes
 * first for a block: it drops everything tied to the previous head and extends the lasting indexes
 * `changes`, `payments` and `history`. `publish` then builds the tree, starts the node's own
 * signature and trades votes with peers, while `receive` adds the votes that peers send. Once the
 * stake behind `votes` reaches the threshold, `cert` and `proof` can answer; `get` routes each
 * query and changes nothing. The footprint functions use no `Light` member, so their work can be
 * done before `track` is called.
 */
#include "light/light.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <span>
#include <utility>

#include "crypto/address.h"
#include "crypto/base64.h"
#include "lib/hash.h"
#include "lib/hex.h"
#include "lib/message.h"
#include "lib/worker_pool.h"
#include "protocol/payments/transfer.h"
#include "protocol/values.h"

namespace veloran::light {

namespace {

using protocol::State;

// Offsets in a binary payment (protocol/payments/transfer.h) and at the start of a
// pilot claim.
constexpr std::size_t recipient_offset = 64;
// In raw bytes: the recipient fills bytes 64 to 127 and becomes 128 hex characters in `touched`.
constexpr std::size_t recipient_size = 64;
constexpr std::size_t sender_key_offset = 144;

// Gives null for an absent member, so callers need a single null test before using the text.
const std::string* text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member != nullptr ? member->as_string() : nullptr;
}

std::string_view text_or_empty(const std::string* text) { return text != nullptr ? std::string_view(*text) : ""; }

// The data "kind" of an account action, or nothing.
const std::string* kind_of(const json::Value& element) {
  const json::Value* data = element.find("data");
  return data != nullptr ? text_member(*data, "kind") : nullptr;
}

// For the listed keys mere presence decides, whatever the value. Otherwise the "kind" decides, so
// a plain transfer gives false, and a withdraw counts only when the state passed in is of
// generation v10.
bool changes_set(const State& state, const json::Value& action) {
  for (const char* key : {"upgrade", "registry", "challenge", "leak", "inactive"}) {
    if (action.find(key) != nullptr) return true;
  }
  const std::string* kind = kind_of(action);
  if (kind == nullptr) return false;
  if (*kind == "redeem" || *kind == "join" || *kind == "exit" || *kind == "bind") return true;
  return *kind == "withdraw" && state.protocol == protocol::Generation::v10;
}

// The two accounts an element touches, first the paying side; nothing for an element
// that is not tracked. The ledger accepted the block, but the layout's bounds are
// checked anyway: a short payment fails rather than being read past its end.
struct Touched {
  std::string first;
  std::string second;
  std::string payment;  // identifier of a binary payment, hashed from the bytes decoded here; else empty
};

// A binary payment that `known` holds, with its identifier; nothing for another
// element, or when the cache is absent or unreadable.
Result<std::optional<Touched>> remembered(protocol::payments::PaymentCache* known, const json::Value& element) {
  // An element with "reward" is left to `touched`, because its bytes have another layout and its
  // paying side is the faucet.
  const std::string* payment = text_member(element, "payment");
  if (known == nullptr || payment == nullptr || element.find("reward") != nullptr) return std::optional<Touched>();
  Result<std::optional<protocol::payments::Identified>> found = known->identified(*payment);
  // A failed cache lookup counts as a miss, so the payment is decoded from its own bytes instead
  // of failing the block's footprint. An error from `identity` below is passed on.
  if (!found.ok() || !*found) return std::optional<Touched>();
  protocol::payments::Identified& decoded = **found;
  VL_ASSIGN(std::string sender, crypto::identity(decoded.payment.owner));
  return std::make_optional(
      Touched{std::move(sender), std::move(decoded.payment.recipient), std::move(decoded.id)});
}

// Tries the cache, then the binary payment, then the data "kind". The cached and the decoded route
// must give the same accounts and identifier, since `track` uses them as keys without knowing
// which route was taken.
Result<std::optional<Touched>> touched(std::string_view faucet, protocol::payments::PaymentCache* known,
                                       const json::Value& element) {
  VL_ASSIGN(std::optional<Touched> cached, remembered(known, element));
  if (cached) return cached;
  if (const std::string* payment = text_member(element, "payment")) {
    VL_ASSIGN(const std::string bytes, crypto::un64_any(*payment));
    const std::string_view raw = bytes;
    if (element.find("reward") != nullptr) {
      // A reward claim starts with the claimant's public key, so only that many bytes are required
      // here, not the full payment size checked further down.
      if (raw.size() < crypto::public_key_size) return fail("encoding");
      VL_ASSIGN(std::string granter, crypto::identity(faucet));
      VL_ASSIGN(std::string claimant, crypto::address(raw.substr(0, crypto::public_key_size)));
      return std::make_optional(Touched{std::move(granter), std::move(claimant), sha3_512_hex(raw)});
    }
    // Must come before the slices below: `substr` throws when the offset lies past the end and
    // silently returns fewer bytes when only the length does.
    if (raw.size() < protocol::payments::payment_signed_size) return fail("encoding");
    VL_ASSIGN(std::string sender, crypto::address(raw.substr(sender_key_offset, crypto::public_key_size)));
    return std::make_optional(
        Touched{std::move(sender), to_hex(raw.substr(recipient_offset, recipient_size)), sha3_512_hex(raw)});
  }
  const std::string* kind = kind_of(element);
  if (kind == nullptr) return std::optional<Touched>();
  // A kind was found, so "data" exists and the pointer can be dereferenced.
  const json::Value& data = *element.find("data");
  const std::string_view owner = text_or_empty(text_member(data, "owner"));
  if (*kind == "redeem") {
    VL_ASSIGN(std::string granter, crypto::identity(faucet));
    VL_ASSIGN(std::string redeemer, crypto::identity(owner));
    return std::make_optional(Touched{std::move(granter), std::move(redeemer), {}});
  }
  if (*kind == "transfer") {
    VL_ASSIGN(std::string sender, crypto::identity(owner));
    // The owner is a key that `identity` turns into an identifier; the recipient is copied as the
    // text it already is. The identifier stays empty, which tells `element_of` to derive it from
    // the element.
    return std::make_optional(
        Touched{std::move(sender), std::string(text_or_empty(text_member(data, "recipient"))), {}});
  }
  return std::optional<Touched>();
}

// The position in this array is the only label the numbers have. Head answers, pages and proofs
// share it, so a change of order changes all three.
json::Value account_value(const protocol::Account& account) {
  return json::Array{account.balance, account.nonce, account.granted};
}

json::Value light_message(json::Object payload) { return json::Object{{"light", std::move(payload)}}; }

// 0 while the head answer carries every account, else the pages of page_size.
std::size_t page_count(std::size_t accounts) {
  // Rounds up: 512 accounts give 0, 513 give (513 + 511) / 512 = 2, and 1025 give 3. With 0,
  // `page` rejects every index.
  return accounts <= page_size ? 0 : (accounts + page_size - 1) / page_size;
}

}  // namespace

namespace {

// An element's entry in the footprint; nothing for an element that is not tracked.
Result<std::optional<Footprint::Element>> element_of(std::string_view faucet, protocol::payments::PaymentCache* known,
                                                    const json::Value& element) {
  VL_ASSIGN(std::optional<Touched> accounts, touched(faucet, known, element));
  if (!accounts) return std::optional<Footprint::Element>();
  std::string payment = std::move(accounts->payment);
  if (payment.empty()) {
    VL_ASSIGN(payment, crypto::payment_id(element));
  }
  return std::make_optional(Footprint::Element{
      .payment = std::move(payment), .first = std::move(accounts->first), .second = std::move(accounts->second)});
}

// With `side_by_side`, the elements of a batch are worked out on the worker pool, all of
// them, before the first failure is looked for; otherwise one after another up to it.
Footprint footprint_of(std::string_view faucet, protocol::payments::PaymentCache* known, const json::Value& action,
                       bool side_by_side) {
  const std::span<const json::Value> elements = protocol::operations(action);
  // Three levels of outcome: an empty slot was not worked out yet, a failed Result holds that
  // element's error, and an empty inner optional marks an element that is not tracked.
  std::vector<std::optional<Result<std::optional<Footprint::Element>>>> entries(elements.size());
  if (side_by_side && elements.size() > 1) {
    (void)WorkerPool::shared().run(elements.size(), [&](std::size_t i) -> Status {
      // Each task writes only its own slot of a vector that no longer grows, so no lock is needed.
      // The failure stays in the slot and the task reports success, because a failing task would
      // stop the pool from starting further indexes.
      entries[i].emplace(element_of(faucet, known, elements[i]));
      return {};
    });
  }
  Footprint out;
  // The lambda gives VL_ASSIGN a function to return from: the first failure in element order ends
  // the loop and becomes `out.error`, while the entries pushed before it stay in `out.elements`.
  out.error = [&]() -> Status {
    for (std::size_t i = 0; i < elements.size(); ++i) {
      // Does the work for slots the pool did not fill. Without the pool, this means that nothing
      // after the first failing element is decoded.
      if (!entries[i]) entries[i].emplace(element_of(faucet, known, elements[i]));
      VL_ASSIGN(std::optional<Footprint::Element> entry, std::move(*entries[i]));
      if (entry) out.elements.push_back(std::move(*entry));
    }
    return {};
  }();
  return out;
}

}  // namespace

Footprint footprint(std::string_view faucet, const json::Value& action) {
  return footprint_of(faucet, nullptr, action, false);
}

Footprint footprint(const State& state, const json::Value& action) {
  // The tasks of a batch share this one cache pointer, so `identified` may be called from several
  // threads at once.
  return footprint_of(state.faucet, &*state.payment_cache, action, true);
}

Status Light::track(const State& state, const json::Value& action) {
  // A footprint error does not prevent tracking: it travels inside the Footprint and is returned
  // only after the head data was cleared and the good elements were recorded.
  return track(state, action, footprint(state, action));
}

Status Light::track(const State& state, const json::Value& action, Footprint footprint) {
  tree.reset();
  asked.clear();
  requests.clear();
  votes.clear();
  // Without this, a signature over the previous head's root could later be stored among the new
  // head's votes.
  own_vote = {};
  next_publish.reset();

  const std::uint64_t height = state.height;
  if (changes_set(state, action)) changes.push_back(height);
  for (Footprint::Element& element : footprint.elements) {
    // If the same identifier appears again, the later block replaces the earlier height.
    payments.insert_or_assign(std::move(element.payment), height);
    for (const std::string* account : {&element.first, &element.second}) {
      std::vector<std::uint64_t>& heights = history[*account];
      // Comparing with the last entry is enough because blocks arrive in ascending height. An
      // account touched twice in block 7 and once in block 9 gets 7, 9; a payment to oneself also
      // adds one entry.
      if (heights.empty() || heights.back() != height) heights.push_back(height);
    }
  }
  return footprint.error;
}

Result<bool> Light::take_own_vote(const std::string& own) {
  // A vote deferred (no thread could be started) is signed here and now.
  if (!own_vote.valid() || own_vote.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) return false;
  // Copies the result, since a shared future's `get` returns a reference into shared state that
  // the next line may release.
  Result<std::string> vote = own_vote.get();
  own_vote = {};
  if (!vote.ok()) {
    tree.reset();
    return std::move(vote).error();
  }
  votes.insert_or_assign(own, std::move(*vote));
  return true;
}

Status Light::publish(const State& state, const crypto::SharedKey& key, const Send& send,
                      const std::vector<std::string>& peers) {
  if (state.height == 0) return {};
  // Comes before the interval test so that a finished signature is picked up on any call. After a
  // pass at 1000 ms, a call at 1100 ms returns early unless it has just collected the vote.
  VL_ASSIGN(const bool voted, take_own_vote(key->address()));
  const Instant now = clock.instant();
  if (!voted && next_publish && now < *next_publish) return {};
  // Set before the build, so a pass that ends in "signer mismatch" also waits a full interval
  // before the next try.
  next_publish = now + publish_interval;

  if (!tree) {
    const std::string& own = key->address();
    const protocol::Validator* validator = state.validators.find(own);
    // The registered key must be the one this node signs with, as receivers check the vote against
    // the registered key. A node that is no validator skips this and the signing but still builds
    // the tree, which it needs to check votes and give proofs.
    if (validator != nullptr && validator->key != crypto::b64(key->public_key())) return fail("signer mismatch");
    Tree built = Tree::build(state);
    if (validator != nullptr) {
      // The statement is computed here on the calling thread and the key handle is copied, so the
      // signing thread reads neither `state` nor the tree. It also has to happen before `built` is
      // moved from.
      own_vote = std::async(std::launch::async | std::launch::deferred,
                            [key, statement = Tree::statement(built.root, state, own)] { return key->sign64(statement); })
                     .share();
    }
    tree = std::move(built);
  }

  // A peer that has left the list is forgotten, so it is asked again if it comes back for the same
  // head.
  std::erase_if(asked,
                [&](const std::string& peer) { return std::find(peers.begin(), peers.end(), peer) == peers.end(); });
  for (const std::string& peer : peers) {
    if (!asked.contains(peer) && send(peer, light_message(json::Object{{"tip", state.tip}}))) asked.insert(peer);
    const auto request = requests.find(peer);
    if (request == requests.end()) continue;
    // Looks for the first vote, in identifier order, that the peer is not known to have, leaving
    // out its own. With votes of A, B and C, peer B already holding A's is sent C's.
    for (const auto& [voter, vote] : votes) {
      if (voter == peer || request->second.contains(voter)) continue;
      if (send(peer, light_message(json::Object{{"signature", vote}, {"tip", state.tip}, {"voter", voter}}))) {
        request->second.insert(voter);
      }
      // Ends the search after one attempt even if `send` refused; the voter is then not noted, so
      // a later pass offers the same vote again.
      break;
    }
  }
  return {};
}

Status Light::receive(const State& state, std::string_view peer, const json::Value& payload) {
  // The sender must be a validator, but the vote it brings may be another validator's, which lets
  // votes spread through intermediaries.
  if (state.height == 0 || !state.validators.contains(peer)) return fail("stale");
  const std::string* tip = text_member(payload, "tip");
  if (tip == nullptr || *tip != state.tip) return fail("stale");
  const json::Object& members = *payload.as_object();
  // The tip is the only member, so this is a request. `try_emplace` keeps the existing set on a
  // repeated request, so votes already delivered are not sent again.
  if (members.size() == 1) {
    requests.try_emplace(std::string(peer));
    return {};
  }
  if (!tree) return fail("stale");
  const std::string* voter = text_member(payload, "voter");
  const protocol::Validator* validator = voter != nullptr ? state.validators.find(*voter) : nullptr;
  if (members.size() != 3 || validator == nullptr) return fail("voter");
  // A vote already held is neither checked again nor replaced; the message then only shows that
  // the peer has it.
  if (!votes.contains(*voter)) {
    const std::string_view signature = text_or_empty(text_member(payload, "signature"));
    // The statement is built from this node's own root, so a signature over a different root fails
    // here.
    VL_TRY(crypto::check_signature(validator->key, signature, Tree::statement(tree->root, state, *voter)));
    votes.emplace(*voter, *members.find("signature"));
  }
  // Creates the entry if the peer made no request, so from then on `publish` hands votes to it as
  // well.
  requests[std::string(peer)].insert(*voter);
  return {};
}

std::uint64_t Light::gathered(const State& state) const {
  std::uint64_t stake = 0;
  for (const auto& [voter, vote] : votes) {
    // A voter that the given state does not list adds no stake.
    if (const protocol::Validator* validator = state.validators.find(voter)) stake += validator->stake;
  }
  return stake;
}

bool Light::ready(const State& state) const { return tree && gathered(state) >= state.threshold(); }

Result<json::Value> Light::cert(const State& state) const {
  if (!ready(state)) return fail("unavailable");
  // Holds pointers into `votes`, so the map must not change until the certificate is assembled.
  struct Signer {
    std::uint64_t stake;
    const std::string* voter;
    const json::Value* vote;
  };
  std::vector<Signer> signers;
  signers.reserve(votes.size());
  for (const auto& [voter, vote] : votes) {
    const protocol::Validator* validator = state.validators.find(voter);
    signers.push_back({validator != nullptr ? validator->stake : 0, &voter, &vote});
  }
  // `votes` is iterated in identifier order and the sort is stable, which settles equal stakes by
  // identifier.
  std::stable_sort(signers.begin(), signers.end(), [](const Signer& a, const Signer& b) { return a.stake > b.stake; });

  // The throughput generations carry only as many votes as the threshold needs.
  const bool just_enough = state.throughput_enabled();
  const std::uint64_t threshold = state.threshold();
  json::Object certificate_votes;
  std::uint64_t sum = 0;
  // The vote is added before the test, so the one that reaches the threshold is included. With
  // stakes 40, 30, 20, 10 and a threshold of 67, the sum reaches 70 after two votes and the rest
  // are left out; otherwise all four go in.
  for (const Signer& signer : signers) {
    certificate_votes.set(*signer.voter, *signer.vote);
    sum += signer.stake;
    if (just_enough && sum >= threshold) break;
  }
  return json::Value(
      json::Object{{"reserve", state.reserve}, {"root", tree->root}, {"votes", std::move(certificate_votes)}});
}

Result<json::Value> Light::get(const State& state, const std::vector<std::string>& segments) const {
  if (segments.size() < 2) return fail("missing");
  VL_TRY(identifier(segments[1]));
  // Checked before the kind, so an unknown kind with an outdated tip reports "stale" and not
  // "missing".
  if (segments[1] != state.tip) return fail("stale");
  const std::string& kind = segments[0];
  if (segments.size() == 2 && kind == "head") return head(state);
  if (segments.size() == 2 && kind == "certificate") return cert(state);
  if (segments.size() == 3 && kind == "accounts") return page(state, segments[2]);
  if (segments.size() == 3 && kind == "account") return proof(state, segments[2]);
  if (segments.size() == 3 && kind == "payment") {
    // An unknown payment is answered with height 0 and not with an error.
    return json::Value(json::Object{{"height", receipt(segments[2]).value_or(0)}});
  }
  if (segments.size() == 4 && kind == "history") return heights(segments[2], segments[3]);
  return fail("missing");
}

json::Value Light::head(const State& state) const {
  json::Array changed(changes.begin(), changes.end());
  if (Result<json::Value> certificate = cert(state); certificate.ok()) {
    // Above the limit the answer carries only `true`, and the votes are obtained with the
    // "certificate" query. Until the head is certified, the code below sends the account data
    // instead.
    const bool inline_all = certificate->find("votes")->as_object()->size() <= inline_votes;
    return json::Object{{"certificate", inline_all ? std::move(*certificate) : json::Value(true)},
                        {"changes", std::move(changed)}};
  }
  const std::size_t count = state.accounts.size();
  json::Value accounts;  // null: fetched by page
  if (count <= page_size) {
    std::vector<json::Object::Member> members;
    members.reserve(count);
    // `from_sorted` takes the members in the order given, so this relies on `state.accounts`
    // iterating by ascending address.
    for (const auto& [address, account] : state.accounts) members.emplace_back(address, account_value(account));
    accounts = json::Object::from_sorted(std::move(members));
  }
  std::vector<json::Object::Member> exiting;
  exiting.reserve(state.exiting.size());
  for (const auto& [owner, stake] : state.exiting) exiting.emplace_back(owner, json::Array{stake.amount, stake.until});
  return json::Object{{"accounts", std::move(accounts)},
                      {"changes", std::move(changed)},
                      {"exiting", json::Object::from_sorted(std::move(exiting))},
                      {"pages", page_count(count)},
                      {"reserve", state.reserve}};
}

Result<json::Value> Light::page(const State& state, std::string_view text) const {
  VL_ASSIGN(const std::uint64_t index, number(text));
  // Keeps the advance below within the map: any index under the page count starts at an existing
  // account. With 1025 accounts, index 2 starts at 1024 and returns a single one.
  if (index >= page_count(state.accounts.size())) return fail("missing");
  auto at = state.accounts.begin();
  std::advance(at, index * page_size);
  std::vector<json::Object::Member> members;
  members.reserve(page_size);
  for (; at != state.accounts.end() && members.size() < page_size; ++at) {
    members.emplace_back(at->first, account_value(at->second));
  }
  return json::Value(json::Object{{"accounts", json::Object::from_sorted(std::move(members))}});
}

Result<json::Value> Light::proof(const State& state, std::string_view address) const {
  // Requires a certified head, so that the siblings lead to a root that enough stake has signed.
  if (!ready(state)) return fail("unavailable");
  VL_TRY(identifier(address));
  const std::vector<std::string>& addresses = tree->addresses;
  const std::size_t size = addresses.size();
  const std::size_t p = std::lower_bound(addresses.begin(), addresses.end(), address) - addresses.begin();
  std::vector<std::size_t> shown;  // none for an empty tree
  if (size > 0) {
    // `p` is the first address not below the one asked for, which needs the list sorted. For B, D,
    // F: D shows leaf 1, A shows leaf 0, G shows leaf 2, and E gives p = 2 and shows leaves 1 and
    // 2.
    if (p < size && addresses[p] == address) {
      shown = {p};
    } else if (p == 0) {
      shown = {0};
    } else if (p == size) {
      shown = {size - 1};
    } else {
      shown = {p - 1, p};  // its neighbours prove it absent
    }
  }

  json::Array leaves;
  for (const std::size_t i : shown) {
    const protocol::Account* account = state.accounts.find(addresses[i]);
    json::Array siblings;
    for (std::string& sibling : tree->siblings(i)) siblings.emplace_back(std::move(sibling));
    leaves.emplace_back(json::Object{{"address", addresses[i]},
                                     {"index", i},
                                     {"siblings", std::move(siblings)},
                                     {"value", account != nullptr ? account_value(*account) : json::Value()}});
  }
  // The size goes along because a proof past the end shows just one leaf: only index = size - 1
  // tells that nothing follows it.
  return json::Value(json::Object{{"address", address}, {"leaves", std::move(leaves)}, {"size", size}});
}

Result<json::Value> Light::heights(std::string_view address, std::string_view before_text) const {
  VL_TRY(identifier(address));
  VL_ASSIGN(const std::uint64_t before, number(before_text));
  // Gives the reference below something that outlives the call; an account never touched gets an
  // empty list, not an error.
  static const std::vector<std::uint64_t> none;
  const auto found = history.find(address);
  const std::vector<std::uint64_t>& all = found != history.end() ? found->second : none;
  // Counts the heights strictly below `before`, with 0 meaning no limit. For heights 3, 5, 8 and
  // before = 8, r is 2 and the answer is 5, 3, newest first.
  const std::size_t r = before == 0 ? all.size() : std::lower_bound(all.begin(), all.end(), before) - all.begin();
  json::Array window;
  // The `min` keeps the unsigned subtraction from wrapping when fewer heights than a full window
  // remain. Passing the last height returned as the next `before` continues without gap or repeat.
  for (std::size_t i = r; i > r - std::min(r, history_window); --i) window.emplace_back(all[i - 1]);
  return json::Value(json::Object{{"heights", std::move(window)}, {"more", r > history_window}});
}

std::optional<std::uint64_t> Light::receipt(std::string_view payment) const {
  const auto found = payments.find(payment);
  if (found == payments.end()) return std::nullopt;
  return found->second;
}

// With both entries gone, the next pass asks the peer again, and it gets votes once it sends a
// request or a vote. Votes already collected from it stay.
void Light::reconnect(std::string_view peer) {
  if (const auto at = requests.find(peer); at != requests.end()) requests.erase(at);
  if (const auto at = asked.find(peer); at != asked.end()) asked.erase(at);
}

Result<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return fail("empty number");
  const bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Twelve digits stay far below the 64-bit limit, so the sum below cannot overflow. Refusing
  // leading zeros leaves one spelling per number: "0" and "407" pass, "007" fails.
  if (!digits || text.size() > 12 || (text.size() > 1 && text.front() == '0')) return fail("integer");
  std::uint64_t value = 0;
  for (const char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

}  // namespace veloran::light
