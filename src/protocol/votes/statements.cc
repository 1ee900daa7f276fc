#include <utility>

#include "crypto/key.h"
#include "lib/json/value.h"
#include "lib/message.h"
#include "protocol/state.h"
#include "protocol/votes/leader.h"
#include "protocol/votes/vote_cache.h"

namespace veloran::protocol {

namespace {

std::string_view vote_tag(std::string_view generation) {
  if (generation == "ZT-mesh-v1") return "vote";
  if (generation == "ZT-mesh-v4") return "vote-v4";
  if (generation == "ZT-mesh-v5") return "vote-v5";
  if (generation == "ZT-mesh-v6") return "vote-v6";
  if (generation == "ZT-mesh-v7") return "vote-v7";
  if (generation == "ZT-mesh-v8") return "vote-v8";
  if (generation == "ZT-mesh-v9") return "vote-v9";
  if (generation == "ZT-mesh-v10") return "vote-v10";
  return "vote-v2";
}

// The timeout tag of the generation: a leak signature is the signer's timeout vote.
std::string_view timeout_tag(std::string_view generation) {
  if (generation == "ZT-mesh-v6") return "timeout-v6";
  if (generation == "ZT-mesh-v7") return "timeout-v7";
  if (generation == "ZT-mesh-v8") return "timeout-v8";
  if (generation == "ZT-mesh-v9") return "timeout-v9";
  if (generation == "ZT-mesh-v10") return "timeout-v10";
  return "timeout-v5";
}

// Earlier generations verify every vote anew; these remember verified votes.
bool caches_votes(std::string_view generation) {
  return is_one_of(generation, {"ZT-mesh-v7", "ZT-mesh-v8", "ZT-mesh-v9", "ZT-mesh-v10"});
}

}  // namespace

Result<std::string> State::vote_data(std::string_view phase, std::string_view block, std::string_view voter,
                                     std::uint64_t round, std::string_view leader) const {
  if ((phase != "prepare" && phase != "commit") || !validators.contains(voter) || round > votes::max_round) {
    return fail("role");
  }
  VL_TRY(identifier(block));
  json::Array items{chain, epoch, height + 1, tip, block, phase, voter, round};
  if (protocol != "ZT-mesh-v1") items.emplace_back(leader);
  return message(vote_tag(protocol), json::Value(std::move(items)));
}

Result<std::string> State::statement(std::string_view phase, std::string_view block, std::string_view voter,
                                     std::uint64_t round) const {
  VL_ASSIGN(std::string round_leader, leader(round));
  return vote_data(phase, block, voter, round, round_leader);
}

Status State::verify_one(std::string_view phase, std::string_view voter, std::string_view signature,
                         std::string statement, bool remember) const {
  const Validator* validator = validators.find(voter);
  if (validator == nullptr) return fail("inactive");
  const bool cached = caches_votes(protocol);
  if (cached) {
    VL_ASSIGN(std::shared_ptr<const votes::VerifiedVote> seen, vote_cache->find(phase, voter));
    // A changed key or other bytes make the entry say nothing about this vote.
    if (seen && seen->key == validator->key && seen->statement == statement && seen->signature == signature) {
      return {};
    }
  }
  VL_TRY(crypto::check_signature(validator->key, signature, statement));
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
  if (round == 0 || round > votes::max_round) return fail("leak target");
  json::Array items{chain, epoch, height + 1, tip, round - 1, signer};
  return message(timeout_tag(protocol), json::Value(std::move(items)));
}

}  // namespace veloran::protocol
