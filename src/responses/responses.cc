/*
 * Gathers signed answers to the ledger's activity and readiness questions, passes them between
 * validators and turns them into removal, challenge and registry items. advance has to run on each
 * new state first: it drops answers that no longer apply and sets readiness_tip, which publish,
 * receive and registry compare with the state before they use any readiness proof. publish adds
 * the node's own answer and receive adds those of others to the same maps, and removal and
 * registry read them. One Relay for each question remembers what a peer has, so a round offers it
 * only what it lacks.
 */
#include "responses/responses.h"

#include <algorithm>
#include <utility>

#include "lib/message.h"
#include "protocol/admission/candidate.h"

namespace veloran::responses {

namespace {

using protocol::State;

// A readiness challenge stays open longer than this before its registry block.
constexpr std::uint64_t answer_seconds = 11;

bool is_validator(const State& state, std::string_view address) { return state.validators.contains(address); }

bool contains(const std::vector<std::string>& peers, std::string_view peer) {
  return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

// The map already iterates in byte order of the voter, so its members can go to from_sorted as
// they come. An unordered container here would break that.
json::Value to_object(const Signatures& signatures) {
  std::vector<json::Object::Member> members;
  members.reserve(signatures.size());
  for (const auto& [voter, signature] : signatures) members.emplace_back(voter, signature);
  return json::Object::from_sorted(std::move(members));
}

// The first held item, over the maps in order, that the peer lacks and did not send;
// `only` restricts the choice to one voter.
const Signatures::value_type* next_item(const Relay& relay, const std::string& peer,
                                        std::initializer_list<const Signatures*> maps, const std::string* only) {
  // The order of the maps is a priority: nothing from a later map is offered while an earlier one
  // still has something the peer lacks. The pointer returned leads into the map, so it must be
  // used before that map changes.
  for (const Signatures* signatures : maps) {
    for (const auto& item : *signatures) {
      if (item.first == peer || relay.holds(peer, item.first)) continue;
      if (only != nullptr && item.first != *only) continue;
      return &item;
    }
  }
  return nullptr;
}

// One relay round: at most one item to each validator peer.
template <class Message>
void relay_round(Relay& relay, Instant now, std::chrono::milliseconds interval, const State& state, const Send& send,
                 const std::vector<std::string>& peers, std::initializer_list<const Signatures*> maps,
                 const std::string* only, Message message) {
  // due runs before the test for an empty list, so a round without peers still starts the interval
  // and clears the delivery notes.
  if (!relay.due(now, interval, peers) || peers.empty()) return;
  for (const std::string& peer : peers) {
    if (!is_validator(state, peer)) continue;
    // Held items go out one per round. With five items, one peer and rounds 250 ms apart, the
    // fifth leaves about 1000 ms after the first.
    const Signatures::value_type* item = next_item(relay, peer, maps, only);
    if (item == nullptr) continue;
    if (send(peer, message(item->first, item->second))) relay.seen(peer, item->first);
  }
}

}  // namespace

bool Relay::due(Instant now, std::chrono::milliseconds interval, const std::vector<std::string>& peers) {
  if (next_round && now < *next_round) return false;
  // Counted from the current call and not from the planned time, so a late round is not followed
  // by a burst. With an interval of 100 ms, a round planned for 100 that runs at 130 puts the next
  // at 230.
  next_round = now + interval;
  // Keeps the notes from growing with peers that have gone, and lets a peer that comes back be
  // offered everything again.
  std::erase_if(delivered, [&](const auto& entry) { return !contains(peers, entry.first); });
  return true;
}

void Relay::seen(std::string_view peer, std::string_view voter) {
  // Looked up by view first, so that a string is built only for a peer not yet noted. Noting the
  // same voter twice changes nothing.
  auto at = delivered.find(peer);
  if (at == delivered.end()) at = delivered.emplace(std::string(peer), std::set<std::string, std::less<>>{}).first;
  at->second.emplace(voter);
}

bool Relay::holds(std::string_view peer, std::string_view voter) const {
  const auto at = delivered.find(peer);
  return at != delivered.end() && at->second.contains(voter);
}

Responses Responses::create(Clock clock, const State& state) {
  Responses responses(std::move(clock));
  responses.advance(state);
  return responses;
}

// The activity part runs for each state, while the readiness part starts over only when the
// challenge tip has changed.
void Responses::advance(const State& state) {
  if (!state.activity || state.activity->start == state.height) {
    activity_answers.clear();
    // Delivery notes name only the voter and not the window. Kept over into a new window, they
    // would hold back the new answers of the same voters.
    activity_relay = Relay{};
  } else {
    std::erase_if(activity_answers, [&](const auto& entry) {
      const protocol::activity::Row* row = state.activity->rows.find(entry.first);
      return row == nullptr || row->responded;
    });
  }

  // With the tip unchanged the proofs gathered so far stay valid. Only support from voters that
  // are no longer validators is dropped.
  if (readiness_tip == state.challenge_tip) {
    std::erase_if(support_proofs, [&](const auto& entry) { return !is_validator(state, entry.first); });
    return;
  }
  // Stored before the test for a challenge, so a state without one also empties the readiness
  // collection once and then counts as seen.
  readiness_tip = state.challenge_tip;
  ready_proofs.clear();
  support_proofs.clear();
  expected_candidates.clear();
  support_wanted = false;
  readiness_relay = Relay{};
  if (!state.challenge) return;
  const std::uint64_t period = state.challenge->period;
  const std::uint64_t total = state.weight();
  std::uint64_t position = 0;
  for (const auto& [address, candidate] : state.candidates) {
    // With period 7 and a total weight of 1001, eligible must lie within 1 to 7 and the stake may
    // be at most 500, as the halving rounds down.
    if (candidate.eligible >= 1 && candidate.eligible <= period && candidate.stake <= total / 2) {
      expected_candidates.emplace(address, position);
      if (candidate.activation == protocol::admission::trial_answers) support_wanted = true;
    }
    // Counts the candidates passed over as well, so the number is the place in the whole pending
    // table. receive ranks proofs by it when the set is full.
    ++position;
  }
}

// The activity part comes first, and an error there returns before either relay round. The early
// returns further down skip only the readiness part, with no error.
Status Responses::publish(const State& state, const crypto::Key& key, const Send& send,
                          const std::vector<std::string>& peers, std::uint64_t now) {
  const Instant instant = clock.instant();
  const std::string& own = key.address();
  const bool active = is_validator(state, own);

  if (const auto& tracker = state.activity; active && tracker && tracker->rows.contains(own)) {
    const protocol::activity::Row& row = *tracker->rows.find(own);
    // A validator that joined after the window started does not answer for it. Once an answer is
    // held, later calls skip the signing and go straight to the relay.
    if (!row.responded && row.joined <= tracker->start && !activity_answers.contains(own)) {
      VL_ASSIGN(const std::string statement, tracker->statement(state.chain, own));
      VL_ASSIGN(std::string signature, key.sign64(statement));
      // The node's own signature passes the same check as a peer's before it is stored.
      VL_TRY(tracker->verify(state, own, signature));
      activity_answers.emplace(own, std::move(signature));
    }
    relay_round(
        activity_relay, instant, activity_interval, state, send, peers, {&activity_answers}, nullptr,
        [&](const std::string& voter, const std::string& signature) {
          return json::Value(json::Object{
              {"activity", json::Object{{"period", tracker->tip}, {"voter", voter}, {"signature", signature}}}});
        });
  }

  if (!state.challenge || !state.readiness_enabled()) return {};
  const std::uint64_t period = state.period_of(now);
  // Signing and relaying need a registry block that is due, a challenge for the current period and
  // a collector already advanced to its tip. Anything else means waiting, so success is returned.
  if (!state.registry_due(now) || state.challenge->period != period || readiness_tip.empty() ||
      readiness_tip != state.challenge_tip) {
    return {};
  }
  Signatures* target = nullptr;
  if (!active) {
    // A candidate without a validator among its peers has nobody to send its proof to, so it does
    // not sign yet.
    const bool validator_peer =
        std::any_of(peers.begin(), peers.end(), [&](const std::string& peer) { return is_validator(state, peer); });
    if (!expected_candidates.contains(own) || !validator_peer) return {};
    target = &ready_proofs;
  } else if (support_wanted) {
    // When no support is wanted the target stays null and nothing is signed, but the relay round
    // below still passes on the candidates' proofs.
    target = &support_proofs;
  }
  if (target != nullptr && !target->contains(own)) {
    VL_ASSIGN(const std::string statement, state.readiness_statement(own, period));
    VL_ASSIGN(std::string signature, key.sign64(statement));
    VL_TRY(state.verify_readiness(own, period, signature, active));
    target->emplace(own, std::move(signature));
  }
  // A node that is no validator speaks only for itself.
  relay_round(readiness_relay, instant, readiness_interval, state, send, peers, {&ready_proofs, &support_proofs},
              active ? nullptr : &own, [&](const std::string& voter, const std::string& signature) {
                return json::Value(json::Object{
                    {"readiness", json::Object{{"signature", signature}, {"tip", readiness_tip}, {"voter", voter}}}});
              });
  return {};
}

Status Responses::receive(const State& state, std::string_view peer, std::string_view kind,
                          const json::Value& payload) {
  const json::Object* members = payload.as_object();
  // Exactly three members are allowed, and each kind looks up three names, so a message that
  // passes has no extra member.
  if (members == nullptr || members->size() != 3) return fail("response fields");
  const json::Value* voter_value = members->find("voter");
  const std::string* voter = voter_value != nullptr ? voter_value->as_string() : nullptr;
  if (voter == nullptr) return fail("voter");
  VL_TRY(identifier(*voter));
  const json::Value* signature_value = members->find("signature");
  const std::string* signature = signature_value != nullptr ? signature_value->as_string() : nullptr;
  if (signature == nullptr) return fail("response signature");
  const bool from_validator = is_validator(state, peer);

  if (kind == "activity") {
    if (!state.activity) return fail("inactive window");
    const json::Value* period = members->find("period");
    if (!from_validator || period == nullptr || *period != json::Value(state.activity->tip)) {
      return fail("stale activity");
    }
    // The first checked answer stays. A repeat needs no second check and only adds the note below
    // that this peer has it too.
    if (!activity_answers.contains(*voter)) {
      VL_TRY(state.activity->verify(state, *voter, *signature));
      activity_answers.emplace(*voter, *signature);
    }
    activity_relay.seen(peer, *voter);
    return {};
  }

  if (kind == "readiness") {
    if (!state.challenge) return fail("missing challenge");
    const std::uint64_t period = state.challenge->period;
    // This is about the voter, while from_validator is about the peer that passed the message on.
    // The two often differ for relayed proofs.
    const bool active = is_validator(state, *voter);
    const auto expected = expected_candidates.find(*voter);
    const bool is_expected = expected != expected_candidates.end();
    const json::Value* tip = members->find("tip");
    // A proof may come through any validator, but from another peer only when it is that peer's
    // own and the peer is an expected candidate.
    if (readiness_tip.empty() || readiness_tip != state.challenge_tip || tip == nullptr ||
        *tip != json::Value(readiness_tip) || !(from_validator || (peer == *voter && is_expected))) {
      return fail("stale challenge");
    }
    if (!(active && support_wanted) && !is_expected) return fail("unrequested proof");

    Signatures& target = active ? support_proofs : ready_proofs;
    if (!target.contains(*voter)) {
      // A full set keeps the candidates first in the pending table.
      std::optional<std::string> replaced;
      // Say the 16 held proofs have positions 0 to 14 and 20. A newcomer at 17 replaces the one at
      // 20, while a newcomer at 25 is left out without an error.
      if (!active && ready_proofs.size() >= most_ready_proofs) {
        const auto position = [&](const std::string& held) {
          const auto at = expected_candidates.find(held);
          // A held voter that is no longer expected ranks last and is the first to go.
          return at == expected_candidates.end() ? UINT64_MAX : at->second;
        };
        const auto worst =
            std::max_element(ready_proofs.begin(), ready_proofs.end(),
                             [&](const auto& a, const auto& b) { return position(a.first) < position(b.first); });
        // Dereferencing expected is sound here: a voter that is no validator gets past the
        // "unrequested proof" check only when it is expected.
        if (position(worst->first) < expected->second) return {};
        replaced = worst->first;
      }
      VL_TRY(state.verify_readiness(*voter, period, *signature, active));
      // Erased only after the new proof has passed its check, so a bad proof cannot push out a
      // good one.
      if (replaced) target.erase(*replaced);
      target.emplace(*voter, *signature);
    }
    // Relay rounds send only to validators, so notes about other peers would serve nothing.
    if (from_validator) readiness_relay.seen(peer, *voter);
    return {};
  }

  return fail("response kind");
}

std::optional<json::Value> Responses::removal(const State& state) const {
  if (!state.activity) return std::nullopt;
  for (const auto& [address, validator] : state.validators) {
    const protocol::activity::Row* row = state.activity->rows.find(address);
    if (row == nullptr || row->missed == 0 || activity_answers.contains(address)) continue;
    // A refusal by the tracker does not end the search; the next validator in the table is tried.
    if (state.activity->can_remove(state, address)) return json::Value(json::Object{{"inactive", address}});
  }
  return std::nullopt;
}

std::uint64_t support_wait(std::size_t validators) {
  // The division rounds down: 64 validators still give 12 seconds, 100 give 20, and 2000 would
  // give 400 but are held to 192.
  return std::min<std::uint64_t>(std::max<std::uint64_t>(12, validators / 5), 192);
}

std::optional<json::Value> Responses::registry(const State& state, std::uint64_t now) const {
  const std::uint64_t period = state.period_of(now);
  if (!state.registry_due(now)) return std::nullopt;
  if (!state.readiness_enabled()) return json::Value(json::Object{{"registry", period}});
  if (now < state.time) return std::nullopt;
  if (!state.requires_challenge(period)) {
    return json::Value(json::Object{{"registry", period}, {"ready", json::Object{}}, {"support", json::Object{}}});
  }
  // The challenge has to be in the state before proofs can be gathered for it, so it is asked for
  // first and a later call returns the registry item.
  if (!state.challenge) return json::Value(json::Object{{"challenge", period}});

  // The subtraction is unsigned. With now at 100 and the challenge at 105, the min gives 100 - 100
  // = 0 and not a huge number.
  const std::uint64_t elapsed = now - std::min(now, state.challenge->time);
  if (state.challenge->period != period || readiness_tip != state.challenge_tip || elapsed <= answer_seconds) {
    return std::nullopt;
  }
  // Looks at proofs in hand and not at expected candidates, so a candidate that never answers does
  // not delay the block.
  const bool waiting = std::any_of(ready_proofs.begin(), ready_proofs.end(), [&](const auto& entry) {
    const protocol::admission::Candidate* candidate = state.candidates.find(entry.first);
    return candidate != nullptr && candidate->activation == protocol::admission::trial_answers;
  });
  // With 100 validators the wait ends when 100 support proofs are held or 20 seconds have passed,
  // whichever comes first.
  if (waiting && support_proofs.size() < state.validators.size() && elapsed < support_wait(state.validators.size())) {
    return std::nullopt;
  }
  return json::Value(json::Object{{"registry", period},
                                  {"ready", to_object(ready_proofs)},
                                  {"support", waiting ? to_object(support_proofs) : json::Value(json::Object{})}});
}

json::Value Responses::activity() const { return to_object(activity_answers); }

void Responses::reconnect(std::string_view peer) {
  for (Relay* relay : {&activity_relay, &readiness_relay}) {
    if (const auto at = relay->delivered.find(peer); at != relay->delivered.end()) relay->delivered.erase(at);
  }
}

}  // namespace veloran::responses
