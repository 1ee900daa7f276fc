/*
 * Builds the messages that validators sign for votes and leaks, and checks vote signatures against
 * them. Each statement carries the chain, epoch, next height and tip, which ties a signature to
 * one position. check_vote rebuilds the statement from this state instead of taking it from the
 * caller, then hands it to verify_one, which in the later generations asks the vote cache before
 * doing the signature check.
 */
#include <utility>

#include "crypto/key.h"
#include "lib/json/value.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "protocol/votes/leader.h"
#include "protocol/votes/vote_cache.h"

namespace veloran::protocol {

namespace {

// Earlier generations verify every vote anew; these remember verified votes.
bool caches_votes(Generation generation) {
  return is_one_of(generation, {Generation::v7, Generation::v8, Generation::v9, Generation::v10});
}

}  // namespace

Result<std::string> State::vote_data(std::string_view phase, std::string_view block, std::string_view voter,
                                     std::uint64_t round, std::string_view leader) const {
  if ((phase != "prepare" && phase != "commit") || !validators.contains(voter) || round > max_round) {
    return fail("role");
  }
  VL_TRY(identifier(block));
  json::Array items{chain, epoch, height + 1, tip, block, phase, voter, round};
  // v1 signs the eight items above and ignores `leader`; the other generations append it as a
  // ninth.
  if (protocol != Generation::v1) items.emplace_back(leader);
  return message(rules(protocol).vote_tag, json::Value(std::move(items)));
}

Result<std::string> State::statement(std::string_view phase, std::string_view block, std::string_view voter,
                                     std::uint64_t round) const {
  // The leader is computed for v1 too, so a failure there is reported before phase, voter or block
  // is examined.
  VL_ASSIGN(std::string round_leader, leader(round));
  return vote_data(phase, block, voter, round, round_leader);
}

Status State::verify_one(std::string_view phase, std::string_view voter, std::string_view signature,
                         std::string statement, bool remember) const {
  const Validator* validator = validators.find(voter);
  if (validator == nullptr) return fail("inactive");
  const bool cached = caches_votes(protocol);
  if (cached) {
    // A failing cache fails the whole check; it does not fall back to verifying the signature.
    VL_ASSIGN(std::shared_ptr<const votes::VerifiedVote> seen, vote_cache->find(phase, voter));
    // A changed key or other bytes make the entry say nothing about this vote.
    if (seen && seen->key == validator->key && seen->statement == statement && seen->signature == signature) {
      return {};
    }
  }
  VL_TRY(crypto::check_signature(validator->key, signature, statement));
  // Reached only after the signature passed, so nothing unverified is stored. `remember` governs
  // writing alone: a caller that passes false still profits from existing entries.
  if (remember && cached) {
    VL_TRY(vote_cache->insert(std::string(phase), std::string(voter),
                              {validator->key, std::move(statement), std::string(signature)}));
  }
  return {};
}

Status State::check_vote(std::string_view phase, std::string_view block, std::string_view voter,
                         std::string_view signature, std::uint64_t round) const {
  VL_ASSIGN(std::string round_leader, leader(round));
  VL_ASSIGN(std::string signed_bytes, vote_data(phase, block, voter, round, round_leader));
  return verify_one(phase, voter, signature, std::move(signed_bytes), true);
}

Result<std::string> State::leak_statement(std::string_view signer, std::uint64_t round) const {
  // The statement names round - 1, so round 0 has no target and would wrap; a signer in round 5
  // names round 4.
  if (round == 0 || round > max_round) return fail("leak target");
  json::Array items{chain, epoch, height + 1, tip, round - 1, signer};
  return message(rules(protocol).leak_tag, json::Value(std::move(items)));
}

}  // namespace veloran::protocol
