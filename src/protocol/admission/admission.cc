// Admission queries and readiness proofs of the validator registry.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/key.h"
#include "lib/message.h"
#include "protocol/state.h"

namespace veloran::protocol {

namespace {

// Both bounds are whole multiples of this step, so admission_limit() can round down to a step
// without leaving their range.
constexpr std::uint64_t limit_step = 3125000000;
constexpr std::uint64_t smallest_limit = 128 * limit_step;  // 400000000000
constexpr std::uint64_t largest_limit = 256 * limit_step;   // 800000000000
constexpr std::uint64_t stake_per_limit = 65536;

}  // namespace

std::uint64_t State::period_of(std::uint64_t at) const {
  // A time before genesis counts as period 0; without the test the unsigned subtraction would wrap
  // to a huge period.
  return at < genesis_time ? 0 : (at - genesis_time) / registry_seconds;
}

bool State::registry_due(std::uint64_t at) const {
  if (!registry_enabled()) return false;
  const std::uint64_t period = period_of(at);
  // A period that registry_period has already reached is not due again, and a candidate counts
  // only in a period after its deposit. With registry_period 4 and a time in period 5, a deposit
  // of 4 makes the registry due, while a deposit of 5 alone does not.
  if (registry_period >= period) return false;
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const auto& entry) { return entry.second.deposit < period; });
}

std::uint64_t State::admission_limit() const {
  const std::uint64_t base = std::max(smallest_limit, weight() / stake_per_limit);
  // Rounds down to a whole step, then caps. A base of 501000000000 holds 160 whole steps and gives
  // 500000000000.
  return std::min(base / limit_step * limit_step, largest_limit);
}

std::optional<json::Value> State::admission_entry(std::string_view address) const {
  const admission::Candidate* candidate = candidates.find(address);
  if (candidate == nullptr) return std::nullopt;
  return json::Value(json::Object{{"id", address},
                                  {"stake", candidate->stake},
                                  {"deposit", candidate->deposit},
                                  {"eligible", candidate->eligible},
                                  {readiness_enabled() ? "answers" : "activation", candidate->activation}});
}

json::Value State::admission_status() const {
  json::Array pending;
  pending.reserve(candidates.size());
  for (const auto& [address, candidate] : candidates) pending.push_back(*admission_entry(address));
  json::Object status{{"start", genesis_time},        {"epoch", period_of(time)},   {"seconds", registry_seconds},
                      {"registry", registry_period},  {"limit", admission_limit()}, {"carry", admission_credit},
                      {"pending", std::move(pending)}};
  if (readiness_enabled()) status.set("trial", admission::trial_answers);
  return status;
}

bool State::requires_challenge(std::uint64_t period) const {
  // The period must directly follow registry_period. Period 0 is refused first, since period - 1
  // would wrap to the largest value.
  if (!readiness_enabled() || period == 0 || period - 1 != registry_period) return false;
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const auto& entry) { return entry.second.eligible >= 1 && entry.second.eligible <= period; });
}

Result<std::string> State::readiness_statement(std::string_view address, std::uint64_t period) const {
  if (!readiness_enabled() || period == 0 || period - 1 != registry_period || !challenge ||
      challenge->period != period) {
    return fail("stale challenge");
  }
  std::string_view role;
  // Candidates are looked up first, but invariants() refuses an address that is both candidate and
  // validator, so the order does not change the role.
  if (const admission::Candidate* candidate = candidates.find(address)) {
    if (candidate->eligible < 1 || candidate->eligible > period) return fail("unprocessed");
    role = "candidate";
  } else if (validators.contains(address)) {
    role = "active";
  } else {
    return fail("role");
  }
  VL_TRY(identifier(challenge_tip));
  // Chain, tip, period and role are all part of the signed text, so an answer given for one
  // challenge or role does not verify for another.
  return message("readiness-v7", json::Array{chain, registry_period, challenge_tip, period, role, address});
}

Status State::verify_readiness(std::string_view address, std::uint64_t period, std::string_view proof,
                               bool active) const {
  VL_TRY(identifier(address));
  const std::string* key = nullptr;
  if (active) {
    if (const Validator* validator = validators.find(address)) key = &validator->key;
  } else if (const admission::Candidate* candidate = candidates.find(address)) {
    key = &candidate->key;
  }
  // The caller's `active` picks the table that supplies the key, while readiness_statement() works
  // out the role by itself. An address missing from the chosen table stops here, before the key is
  // dereferenced.
  if (key == nullptr) return fail("readiness role");
  VL_ASSIGN(const std::string statement, readiness_statement(address, period));
  return crypto::check_signature(*key, proof, statement);
}

}  // namespace veloran::protocol
