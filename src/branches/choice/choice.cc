/*
 * Verifies signed blocks and votes, links them into a tree and derives one preferred chain from
 * them. Choice::add and Choice::vote only record what they accept; head, path, weight and included
 * payments change when select runs, so a caller runs it after either reports a change. Block
 * bodies stay in the ledger, where payload fetches and checks them, and only a few resulting
 * states are held in memory. state_at replays stored bodies to regain a dropped state, which add
 * needs to test a new block on its parent. advance prunes tree and tables to the descendants of a
 * newly agreed block and ends by running select on the new base.
 */
#include "branches/choice/choice.h"

#include <unordered_map>
#include <unordered_set>

#include "crypto/address.h"
#include "crypto/key.h"
#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "lib/message.h"
#include "protocol/values.h"
#include "protocol/votes/leader.h"

namespace veloran::branches {

namespace {

constexpr std::string_view block_read = "SELECT raw FROM branch_blocks WHERE tip=?";

}  // namespace

Result<json::Value> payload(sqlite::Database& ledger, std::string_view tip) {
  VL_ASSIGN(sqlite::Statement query, ledger.prepare(block_read, {tip}));
  VL_TRY(query.row());
  VL_ASSIGN(const std::string raw, query.blob(0));
  VL_ASSIGN(json::Value message, loads(raw, message_limit));
  VL_TRY(protocol::fields(message, {"block", "signature"}));
  // The row is bound to its key by hashing the block again, so a damaged body or one stored under
  // another tip is refused instead of being replayed. The signature is not part of this hash and
  // is not checked here.
  if (digest("block", *message.find("block")) != tip) return fail("stored branch");
  return message;
}

}  // namespace veloran::branches

namespace veloran::branches::choice {

namespace {

constexpr std::size_t cache_size = 8;
// A slot takes two different blocks; a third is refused by add. Repeats do not count, because add
// recognises a known tip before it looks at this limit.
constexpr std::uint64_t most_per_slot = 2;

constexpr std::string_view block_insert = "INSERT INTO branch_blocks VALUES(?,?)";
constexpr std::string_view voter_removal = "DELETE FROM branch_votes WHERE voter=?";
constexpr std::string_view vote_insert = "INSERT OR REPLACE INTO branch_votes VALUES(?,?,?)";
constexpr std::string_view block_removal = "DELETE FROM branch_blocks WHERE tip=?";
constexpr std::string_view votes_removal = "DELETE FROM branch_votes";
// The literal 0 marks a latest vote, the same value vote writes when there is no conflict.
// Conflicting votes, stored with 1, are not carried over a re-rooting.
constexpr std::string_view kept_vote_insert = "INSERT INTO branch_votes VALUES(?,0,?)";

using protocol::member_or_null;

// Checks of a block message that need neither the tree's links nor a signature; gives
// the block's slot.
Result<std::uint64_t> block_slot(const json::Value& message, const protocol::State& base, std::uint64_t now) {
  VL_TRY(protocol::fields(message, {"block", "signature"}));
  const json::Value& block = *message.find("block");
  const json::Value& action = member_or_null(block, "action");
  VL_ASSIGN(const json::Object* action_members, protocol::map(action));
  if (!action_members->empty() && !protocol::is_transfer(action)) return fail("branch action");
  VL_ASSIGN(const json::Object* activity, protocol::map(member_or_null(block, "activity")));
  if (!activity->empty()) return fail("fields");
  VL_ASSIGN(const std::uint64_t time, protocol::number(member_or_null(block, "time"), 1, now));
  // Time must fall exactly on a slot boundary: 1200 gives slot 100, while 1205 is refused.
  // Requiring a time after the base's also covers blocks directly on the base, for which add makes
  // no slot comparison. The upper bound max_slot is left to leader.
  if (time % slot_seconds != 0 || time <= base.time) return fail("branch slot");
  return time / slot_seconds;
}

}  // namespace

std::string seed(const protocol::State& state) {
  return digest("branch-leader-v1", json::Array{state.chain, state.epoch});
}

// The head starts at the agreed tip with an empty path, which is also what select computes for a
// tree without blocks.
Choice::Choice(const protocol::State& agreed) : base_(agreed), seed_(seed(agreed)), head_(agreed.tip) {
  tips_.insert(agreed.tip);
}

Result<Choice> Choice::create(const protocol::State& agreed) {
  if (!agreed.leak_enabled()) return fail("branch version");
  return Choice(agreed);
}

Result<std::string> Choice::leader(std::uint64_t slot) const {
  if (slot < 1 || slot > max_slot) return fail("branch slot");
  VL_ASSIGN(std::uint64_t ticket, protocol::votes::leader_ticket(seed_, 1, slot, base_.weight()));
  // The ticket is walked through the stakes in map order. With stakes 50, 30 and 20, a ticket of
  // 60 passes the first validator, leaving 10, and falls to the second. The order decides the
  // result, so nodes agree on a leader only if they iterate the validators alike.
  for (const auto& [address, validator] : base_.validators) {
    if (ticket < validator.stake) return address;
    ticket -= validator.stake;
  }
  return fail("branch weight");
}

Result<std::string> Choice::statement(std::string_view kind, std::uint64_t slot, std::string_view tip,
                                      std::string_view signer) const {
  if (kind != "head" && kind != "block") return fail("branch role");
  // The kind is part of the message tag, so a signature on a head vote cannot serve as one on a
  // block. Chain, epoch and slot are signed too, which ties the signature to one place.
  return message("branch-" + std::string(kind) + "-v1", json::Array{base_.chain, base_.epoch, slot, tip, signer});
}

Result<bool> Choice::add(sqlite::Database& ledger, const json::Value& message, std::uint64_t now,
                         std::optional<std::string_view> raw) {
  VL_ASSIGN(const std::uint64_t slot, block_slot(message, base_, now));
  const json::Value& block = *message.find("block");
  VL_ASSIGN(const std::string_view parent, protocol::id(member_or_null(block, "parent")));
  if (parent != base_.tip) {
    const Link* parent_link = links_.find(parent);
    if (parent_link == nullptr) return fail("missing parent");
    // Slots rise strictly from parent to child, so a chain holds at most one block per slot.
    if (parent_link->slot >= slot) return fail("stale slot");
  }
  std::string tip = digest("block", block);
  // A known tip returns before the limit, the signature and the state are looked at, so repeats
  // are cheap and succeed even when the slot is full.
  if (links_.contains(tip)) return false;
  if (const auto counted = proposals_.find(slot); counted != proposals_.end() && counted->second >= most_per_slot) {
    return fail("proposal limit");
  }

  VL_ASSIGN(const std::string leader, this->leader(slot));
  VL_ASSIGN(const std::string_view signature, protocol::text(*message.find("signature")));
  VL_ASSIGN(const std::string bytes, statement("block", slot, tip, leader));
  // The lookup cannot miss, since leader returns an address taken from this same validator map.
  VL_TRY(crypto::check_signature(base_.validators.find(leader)->key, signature, bytes));

  VL_ASSIGN(const protocol::State* parent_state, state_at(ledger, parent));
  VL_ASSIGN(protocol::State next, parent_state->preview(block, now));
  // A branch block never changes the validator set's revision.
  if (next.tip != tip || next.epoch != base_.epoch) return fail("branch state");
  // block_slot has already refused an action that is missing or not an object, so the dereferences
  // here hold.
  const json::Value& action = *block.find("action");
  std::optional<std::string> payment;
  if (!action.as_object()->empty()) {
    VL_ASSIGN(payment, crypto::payment_id(action));
  }

  // This is the last step that can fail, and it comes before the counters, links and cache change.
  // Without raw nothing is written, as fits a block whose row already exists.
  if (raw) VL_TRY(ledger.run(block_insert, {tip, sqlite::Blob{*raw}}));
  ++proposals_[slot];
  links_.insert(tip, Link{std::string(parent), std::move(payment), next.height, slot});
  remember(std::move(next));
  return true;
}

// A vote at slot 100 may name a block of slot 97 but not one of slot 101. The base tip has no
// link, so a vote for it is refused as well.
Result<bool> Choice::vote(sqlite::Database& ledger, const json::Value& message, std::uint64_t now,
                          std::optional<std::string_view> raw) {
  VL_TRY(protocol::fields(message, {"slot", "tip", "voter", "signature"}));
  VL_ASSIGN(const std::string_view voter, protocol::id(*message.find("voter")));
  VL_ASSIGN(const std::string_view tip, protocol::id(*message.find("tip")));
  // Nobody votes for a slot that has not begun.
  VL_ASSIGN(const std::uint64_t slot,
            protocol::number(*message.find("slot"), 1, std::min(now / slot_seconds, max_slot)));
  const protocol::Validator* validator = base_.validators.find(voter);
  if (validator == nullptr) return fail("branch voter");
  const Link* link = links_.find(tip);
  if (link == nullptr || link->slot > slot) return fail("head vote");

  // Suppose the recorded vote is slot 100 for tip A. Slot 99, or slot 100 for A again, is ignored;
  // slot 100 for B becomes the conflicting vote; slot 100 for C is then ignored; slot 101 replaces
  // everything. The ignored cases return before the signature is checked, so false says nothing
  // about validity.
  bool conflict = false;
  if (const json::Value* earlier = votes_[latest].find(voter)) {
    VL_ASSIGN(const std::uint64_t earlier_slot, protocol::number(member_or_null(*earlier, "slot"), 1, max_slot));
    if (earlier_slot > slot) return false;
    if (earlier_slot == slot) {
      if (member_or_null(*earlier, "tip") == *message.find("tip")) return false;
      if (votes_[conflicting].contains(voter)) return false;
      conflict = true;
    }
  }
  VL_ASSIGN(const std::string_view signature, protocol::text(*message.find("signature")));
  VL_ASSIGN(const std::string bytes, statement("head", slot, tip, voter));
  VL_TRY(crypto::check_signature(validator->key, signature, bytes));

  if (raw) {
    // SQLite does not nest BEGIN, so the ledger must have no open transaction when raw is given.
    // Removal and insertion commit together, so a crash cannot lose the old vote without storing
    // the new one.
    VL_ASSIGN(sqlite::Transaction transaction, sqlite::Transaction::begin(ledger, "BEGIN IMMEDIATE"));
    // The removal matches on the voter alone and so clears both the latest and the conflicting
    // row. For a conflict the latest row has to stay beside the new one.
    if (!conflict) VL_TRY(ledger.run(voter_removal, {voter}));
    VL_TRY(ledger.run(vote_insert, {voter, std::int64_t{conflict ? 1 : 0}, sqlite::Blob{*raw}}));
    VL_TRY(transaction.commit());
  }
  if (conflict) {
    votes_[conflicting].insert(std::string(voter), message);
  } else {
    // A vote for a later slot clears an earlier equivocation.
    drop_conflict(voter);
    votes_[latest].insert_or_assign(std::string(voter), message);
  }
  return true;
}

void Choice::drop_conflict(std::string_view voter) {
  if (!votes_[conflicting].contains(voter)) return;
  Votes kept;
  for (const auto& [other, message] : votes_[conflicting]) {
    if (other != voter) kept.insert(other, message);
  }
  votes_[conflicting] = std::move(kept);
}

// Weight is compared by subtree, not by single block. If A and B follow the base, B has 4 in
// votes, and A's children C and D have 3 and 2, then A's subtree weighs 5 and beats B; C beats D
// and becomes the head, though B alone has more votes than C.
Status Choice::select(sqlite::Database& ledger) {
  // Stake per tip, then per subtree as the walk below adds children to parents.
  std::unordered_map<std::string_view, std::uint64_t> count;
  for (const auto& [voter, vote] : votes_[latest]) {
    // An equivocating voter counts for nothing until it votes for a later slot.
    if (votes_[conflicting].contains(voter)) continue;
    VL_ASSIGN(const std::string_view tip, protocol::text(member_or_null(vote, "tip")));
    // A voter kept over a re-rooting may have left the validator set with the agreed
    // block: it weighs nothing on the new base.
    const protocol::Validator* validator = base_.validators.find(voter);
    count[tip] += validator == nullptr ? 0 : validator->stake;
  }

  struct Best {
    std::uint64_t weight;
    std::string_view tip;
  };
  std::unordered_map<std::string_view, Best> best;  // parent -> heaviest child
  std::vector<const std::pair<std::string, Link>*> in_order;
  in_order.reserve(links_.size());
  for (const auto& entry : links_) in_order.push_back(&entry);
  // Children come after their parents, so walking backwards sees every subtree whole.
  for (auto at = in_order.rbegin(); at != in_order.rend(); ++at) {
    const auto& [tip, link] = **at;
    const auto counted = count.find(tip);
    // The weight is copied out before the parent is added to, because inserting into count may
    // rehash it and invalidate the iterator.
    const std::uint64_t weight = counted == count.end() ? 0 : counted->second;
    count[link.parent] += weight;
    const auto [offer, fresh] = best.try_emplace(link.parent, Best{weight, tip});
    if (fresh) continue;
    const Best& current = offer->second;
    // Equal weights go to the greater tip, which makes the result independent of the order in
    // which blocks arrived. This also settles trees without votes, where every weight is 0.
    if (weight > current.weight || (weight == current.weight && tip > current.tip)) offer->second = {weight, tip};
  }

  const auto first = best.find(base_.tip);
  // Set ahead of the early return below, since new votes can change the weight while the path
  // stays the same.
  weight_ = first == best.end() ? 0 : first->second.weight;
  std::vector<std::string> path;
  std::string_view at = base_.tip;
  for (auto next = first; next != best.end(); next = best.find(at)) {
    at = next->second.tip;
    path.emplace_back(at);
  }
  const std::string_view head = path.empty() ? std::string_view(base_.tip) : std::string_view(path.back());
  // Comparing the head alone is not enough. With path A, B, C, agreeing on A leaves C as head but
  // shortens the path to B, C, so the preferred block and included payments must be rebuilt.
  if (head == head_ && path == path_) return {};

  OrderedMap<std::string, json::Value> included;
  for (const std::string& tip : path) {
    const Link& link = *links_.find(tip);
    if (!link.payment) continue;
    included.insert_or_assign(*link.payment,
                              json::Object{{"tip", tip}, {"height", link.height}, {"slot", link.slot}});
  }
  std::optional<json::Value> preferred;
  if (!path.empty()) {
    // The read that can fail comes before the members below are assigned, so they change together
    // or not at all.
    VL_ASSIGN(json::Value message, payload(ledger, path.front()));
    preferred = std::move(*message.as_object()->find("block"));
  }
  head_ = std::string(head);
  tips_.clear();
  tips_.insert(base_.tip);
  tips_.insert(path.begin(), path.end());
  path_ = std::move(path);
  included_ = std::move(included);
  preferred_ = std::move(preferred);
  return {};
}

Result<const protocol::State*> Choice::state_at(sqlite::Database& ledger, std::string_view tip) {
  if (tip == base_.tip) return &base_;
  // Up to the base or the nearest cached state, then down again block by block.
  std::vector<std::string_view> noted;
  // With base, A, B, C, D in a row and B cached, the walk notes D and C and stops at B; the loop
  // below then replays C and D.
  for (std::string_view at = tip; at != base_.tip && !states_.contains(at);) {
    const Link* link = links_.find(at);
    if (link == nullptr) return fail("branch parent");
    noted.push_back(at);
    at = link->parent;
  }
  for (auto at = noted.rbegin(); at != noted.rend(); ++at) {
    const Link& link = *links_.find(*at);
    // The parent is looked up anew in each round because remember may drop states. The state just
    // replayed is the newest entry, so chains longer than the cache still work.
    const protocol::State* parent = link.parent == base_.tip ? &base_ : states_.find(link.parent);
    if (parent == nullptr) return fail("evicted parent");
    VL_ASSIGN(const json::Value message, payload(ledger, *at));
    // Each block is previewed at its own time, as when it first arrived.
    VL_ASSIGN(protocol::State next, parent->preview(*message.find("block"), link.slot * slot_seconds));
    if (next.tip != *at) return fail("stored branch");
    remember(std::move(next));
  }
  const protocol::State* state = states_.find(tip);
  if (state == nullptr) return fail("branch state");
  return state;
}

void Choice::remember(protocol::State state) {
  // The key is copied first, as the state, including its own tip, is moved away on the next line.
  std::string tip = state.tip;
  states_.insert_or_assign(std::move(tip), std::move(state));
  // Age counts from insertion; reading a state does not renew it. One call adds at most one entry,
  // so one removal keeps the limit.
  if (states_.size() > cache_size) states_.erase_at(0);
}

std::vector<std::string> Choice::cached() const {
  std::vector<std::string> tips;
  for (const auto& entry : states_) tips.push_back(entry.first);
  return tips;
}

Status Choice::advance(sqlite::Database& ledger, const protocol::State& agreed) {
  if (agreed.height != base_.height + 1 || agreed.chain != base_.chain) return fail("branch finality");

  // Only the descendants of the agreed block survive; counted apart so that a failed
  // deletion leaves the counts as they were.
  std::map<std::uint64_t, std::uint64_t> proposals;
  // These views point at keys inside links_, so each use of kept has to come before links_ is
  // replaced below.
  std::unordered_set<std::string_view> kept;
  for (const auto& [tip, link] : links_) {
    // Parents precede children, so one pass finds all descendants. With base, A, B in a row and X
    // beside A, agreeing on A keeps B and removes X. A goes too: it is now the base and needs no
    // link.
    if (link.parent == agreed.tip || kept.contains(link.parent)) {
      kept.insert(tip);
      ++proposals[link.slot];
    } else {
      VL_TRY(ledger.run(block_removal, {tip}));
    }
  }

  OrderedMap<std::string, Link> links;
  for (const auto& [tip, link] : links_) {
    if (kept.contains(tip)) links.insert(tip, link);
  }
  OrderedMap<std::string, protocol::State> states;
  for (const auto& [tip, state] : states_) {
    if (kept.contains(tip)) states.insert(tip, state);
  }
  Votes votes;
  for (const auto& [voter, vote] : votes_[latest]) {
    const std::string* tip = member_or_null(vote, "tip").as_string();
    // Votes for the agreed block itself are dropped, as its tip is no longer a branch block. A
    // voter with a conflicting vote loses both.
    if (!votes_[conflicting].contains(voter) && tip != nullptr && kept.contains(*tip)) votes.insert(voter, vote);
  }
  proposals_ = std::move(proposals);
  links_ = std::move(links);
  states_ = std::move(states);
  votes_[latest] = std::move(votes);
  votes_[conflicting].clear();

  VL_TRY(ledger.run(votes_removal, {}));
  for (const auto& [voter, vote] : votes_[latest]) {
    const std::string raw = canonical(vote);
    VL_TRY(ledger.run(kept_vote_insert, {voter, sqlite::Blob{raw}}));
  }
  // The base moves before select runs, so the walk starts at the new tip and votes are weighed
  // with the new stakes. The seed follows because it depends on the epoch.
  base_ = agreed;
  seed_ = seed(base_);
  return select(ledger);
}

Status Choice::transfers(sqlite::Database& ledger, OrderedMap<std::string, json::Value>& into) const {
  for (const std::string& tip : path_) {
    const Link& link = *links_.find(tip);
    if (!link.payment) continue;
    // A failed read returns at once and leaves the transfers of earlier blocks in the caller's
    // map.
    VL_ASSIGN(const json::Value message, payload(ledger, tip));
    into.insert_or_assign(*link.payment, member_or_null(*message.find("block"), "action"));
  }
  return {};
}

std::pair<std::uint64_t, std::uint64_t> Choice::head_position() const {
  if (const Link* link = links_.find(head_)) return {link->height, link->slot};
  // Slot 0 lies below every valid slot, so it cannot be mistaken for a block's.
  return {base_.height, 0};
}

}  // namespace veloran::branches::choice
