// What a block commits to: the state list of the new state and the admission root,
// written straight into their hashes (the accounts alone may be millions of bytes, and
// every proposal, preview and replay hashes them once).
//
// Records are arrays of their fields in declaration order, maps objects keyed by
// address, sets arrays in ascending order; an insertion-ordered map also lists its
// addresses in its own order, which the object form loses.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "lib/message.h"
#include "protocol/block_actions.h"

namespace veloran::protocol::blocks {

namespace {

// Object members of an insertion-ordered map, which must be written by address.
template <class Map>
std::vector<const typename Map::value_type*> by_address(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

template <class Map>
void write_order(CanonicalStream& out, const Map& map) {
  out.begin_array();
  for (const auto& [address, record] : map) out.text(address);
  out.end_array();
}

// The account addresses live on the heap, one allocation each: walking 100 000 of them
// waits on memory unless the next ones are fetched meanwhile.
constexpr int fetch_ahead = 16;

void write_accounts(CanonicalStream& out, const State& state) {
  out.begin_object();
  auto ahead = state.accounts.begin();
  for (int i = 0; i < fetch_ahead && ahead != state.accounts.end(); ++i) ++ahead;
  for (const auto& [address, account] : state.accounts) {
    if (ahead != state.accounts.end()) {
      __builtin_prefetch(ahead->first.data());
      __builtin_prefetch(ahead->first.data() + 64);
      ++ahead;
    }
    out.key(address);
    out.begin_array();
    out.number(account.balance);
    out.number(account.nonce);
    out.boolean(account.granted);
    out.end_array();
  }
  out.end_object();
}

void write_validators(CanonicalStream& out, const State& state) {
  out.begin_object();
  for (const auto* entry : by_address(state.validators)) {
    const Validator& validator = entry->second;
    out.key(entry->first);
    out.begin_array();
    out.text(validator.key);
    out.text(validator.owner);
    out.number(validator.stake);
    out.end_array();
  }
  out.end_object();
}

void write_exiting(CanonicalStream& out, const State& state) {
  out.begin_object();
  for (const auto& [owner, record] : state.exiting) {
    out.key(owner);
    out.begin_array();
    out.number(record.amount);
    out.number(record.until);
    out.end_array();
  }
  out.end_object();
}

void write_redeemed(CanonicalStream& out, const State& state) {
  out.begin_array();
  for (const std::string& serial : state.redeemed) out.text(serial);
  out.end_array();
}

void write_leak(CanonicalStream& out, const State& state) {
  out.begin_array();
  out.number(state.burned);
  out.number(state.last_leak_height);
  out.number(state.last_leak_time);
  out.begin_object();
  for (const auto& [address, score] : state.scores) {
    out.key(address);
    out.number(score);
  }
  out.end_object();
  out.end_array();
}

// [candidates, candidate order, admission_credit, registry_period], and the open
// challenge (or "") in the readiness generations.
void write_registry(CanonicalStream& out, const State& state) {
  out.begin_array();
  out.begin_object();
  for (const auto* entry : by_address(state.candidates)) {
    const admission::Candidate& candidate = entry->second;
    out.key(entry->first);
    out.begin_array();
    out.text(candidate.key);
    out.text(candidate.owner);
    out.number(candidate.stake);
    out.number(candidate.deposit);
    out.number(candidate.eligible);
    out.number(candidate.activation);
    out.end_array();
  }
  out.end_object();
  write_order(out, state.candidates);
  out.number(state.admission_credit);
  out.number(state.registry_period);
  if (state.readiness_enabled()) {
    if (state.challenge) {
      out.begin_array();
      out.number(state.challenge->period);
      out.number(state.challenge->height);
      out.number(state.challenge->time);
      out.end_array();
    } else {
      out.text("");
    }
  }
  out.end_array();
}

}  // namespace

std::string state_digest(const State& next, const std::string* activity_root) {
  return streamed_digest("state", [&](CanonicalStream& out) {
    out.begin_array();
    out.number(next.epoch);
    out.number(next.reserve);
    write_accounts(out, next);
    write_validators(out, next);
    write_exiting(out, next);
    if (next.protocol != Generation::v1) {
      out.text(rules(next.protocol).name);
      write_order(out, next.validators);
    }
    if (activity_root != nullptr) out.text(*activity_root);
    if (next.leak_enabled()) write_leak(out, next);
    if (next.registry_enabled()) write_registry(out, next);
    if (next.staking_enabled()) write_redeemed(out, next);
    out.end_array();
  });
}

std::string admission_root(const State& next) {
  const std::string_view tag = rules(next.protocol).admission_tag;
  if (!next.staking_enabled()) return streamed_digest(tag, [&](CanonicalStream& out) { write_registry(out, next); });
  return streamed_digest(tag, [&](CanonicalStream& out) {
    out.begin_array();
    write_registry(out, next);
    out.begin_array();
    for (const auto& [address, validator] : next.validators) out.text(validator.owner);
    out.end_array();
    write_exiting(out, next);
    write_redeemed(out, next);
    out.end_array();
  });
}

json::Value exiting_object(const State& next) {
  json::Object members;
  for (const auto& [owner, record] : next.exiting) members.set(owner, json::Array{record.amount, record.until});
  return members;
}

}  // namespace veloran::protocol::blocks
