#include <future>
#include <utility>

#include "consensus/consensus.h"
#include "crypto/key.h"
#include "lib/message.h"

namespace veloran::consensus {

namespace {

bool is_vote(Kind kind) { return kind == Kind::prepare || kind == Kind::commit; }

}  // namespace

json::Value Consensus::vote(Kind kind, std::uint64_t round, std::string_view voter,
                            std::optional<std::string_view> value) const {
  json::Object message{{"kind", kind.name()},
                       {"round", round},
                       {"voter", voter},
                       {"height", state_.height + 1},
                       {"parent", state_.tip}};
  if (value) message.set("value", *value);
  return message;
}

Result<std::string> Consensus::statement(Kind kind, std::uint64_t round, std::string_view voter,
                                         std::optional<std::string_view> value,
                                         std::optional<std::int64_t> valid) const {
  if (is_vote(kind)) {
    if (!value) return fail("vote value");
    VL_ASSIGN(const std::string round_leader, state_.leader(round));
    return state_.vote_data(kind.name(), *value, voter, round, round_leader);
  }
  json::Array items{state_.chain, state_.epoch, state_.height + 1, state_.tip, round, voter};
  if (kind == Kind::proposal) {
    if (!value) return fail("proposal value");
    if (!valid) return fail("proposal round");
    items.emplace_back(*value);
    items.emplace_back(*valid);
  }
  const std::optional<std::string_view> suffix = rules(state_.protocol).kind_suffix;
  if (!suffix) return fail("unknown signature domain");
  return message(std::string(kind.name()) + std::string(*suffix), json::Value(std::move(items)));
}

Status Consensus::verify(Kind kind, std::uint64_t round, std::string_view voter,
                         std::optional<std::string_view> value, const json::Value& signature,
                         std::optional<std::int64_t> valid) const {
  const protocol::Validator* validator = state_.validators.find(voter);
  if (validator == nullptr) return fail("not an active voter");
  const std::string* text = signature.as_string();
  if (text == nullptr) return fail("signature");
  if (is_vote(kind)) {
    if (!value) return fail("vote value");
    return state_.check_vote(kind.name(), *value, voter, *text, round);
  }
  VL_ASSIGN(const std::string bytes, statement(kind, round, voter, value, valid));
  return crypto::check_signature(validator->key, *text, bytes);
}

Status Consensus::sign(json::Value message, std::optional<std::string> value, bool recovery, const Outlet& meanwhile) {
  // 1. Kind and round.
  VL_ASSIGN(const Kind kind, Kind::parse(member(message, "kind")));
  VL_ASSIGN(const std::uint64_t round, round_number(member(message, "round")));

  // 2. One message per slot.
  if (recovery) {
    if (kind != Kind::timeout || !window_end(round)) return fail("recovery slot");
    const std::optional<std::int64_t> held = member(member(checkpoint_, "recovery"), "round").as_i64();
    if (held && *held >= static_cast<std::int64_t>(round)) return fail("occupied recovery");
  } else if (member(checkpoint_, "signed").find(kind.name()) != nullptr || round != this->round()) {
    return fail("occupied");
  }

  // 3, 4. The signed bytes.
  const std::optional<std::int64_t> valid = member(message, "valid").as_i64();
  VL_ASSIGN(const std::string bytes, statement(kind, round, own(), value, valid));

  // 5, 6. The unsigned message into its slot and to disk before the signature is used.
  // The signature is worked out meanwhile on a thread of its own: until the write is
  // durable it stays inside this call, so a crash or a failed write drops it unseen.
  json::Object& slots = recovery ? members() : *members().find("signed")->as_object();
  const std::string slot = recovery ? std::string("recovery") : std::string(kind.name());
  slots.set(slot, message);
  if (poisoned_) return fail("journal failed");
  poisoned_ = true;
  // Deferred to this thread when no thread can be started.
  std::future<Result<std::string>> pending =
      std::async(std::launch::async | std::launch::deferred, [&] { return signer_->sign64(bytes); });
  VL_TRY(journal_.write(checkpoint_, payload_mode(state_)));
  if (meanwhile && !outbox_.empty()) meanwhile(drain());

  // 7, 8. Take the signature and check it; `poisoned` stays set on failure.
  VL_TRY(crash("sign.key"));
  VL_ASSIGN(std::string signature, pending.get());
  VL_TRY(crash("sign.check"));
  const json::Value signature_text(std::move(signature));
  VL_TRY(verify(kind, round, own(), value, signature_text, valid));

  // 9. The signature into message and slot, and to disk again.
  message.as_object()->set("signature", signature_text);
  slots.find(slot)->as_object()->set("signature", signature_text);
  VL_TRY(crash("sign.save"));
  poisoned_ = false;
  VL_TRY(save());
  VL_TRY(crash("sign.remember"));

  // 10. Recorded like any verified message.
  return remember(MessageKey{round, kind, own()}, std::move(message), std::move(value));
}

}  // namespace veloran::consensus
