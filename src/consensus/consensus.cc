/*
 * Carries a consensus engine from opening its journal to handing over a decided block and moving
 * on to the next height. init builds the engine around a chain state, then either writes a first
 * checkpoint or restores from the journal. Checkpoints written here go through guarded_write, and
 * a failed write blocks later ones. finished yields the record of a decision, and advance replaces
 * the state and clears what was gathered for the old height.
 */
#include "consensus/consensus.h"

#include <algorithm>
#include <utility>

#include "lib/crash_point.h"

namespace veloran::consensus {

namespace {

// Caps the delay of a sixth of the timeout: 3000 ms gives 500 ms, while 12000 ms would give 2000
// ms and is held at 1500 ms.
constexpr std::chrono::milliseconds longest_commit_delay{1500};

}  // namespace

// Members are initialised in the order the class declares them, and checkpoint_ reads state_ and
// the signer, so it must come before signer_ takes the key.
Consensus::Consensus(protocol::State state, journal::Journal journal, crypto::SharedKey signer,
                     std::chrono::milliseconds timeout, Clock clock)
    : state_(std::move(state)),
      journal_(std::move(journal)),
      base_timeout_(timeout),
      commit_delay_(std::min(timeout / 6, longest_commit_delay)),
      clock_(std::move(clock)),
      checkpoint_(consensus::checkpoint(state_, signer->address())),
      signer_(std::move(signer)) {}

Result<Consensus> Consensus::init(const std::string& directory, const protocol::State& state,
                                  crypto::SharedKey signer, std::chrono::milliseconds timeout, Clock clock,
                                  bool create) {
  if (timeout <= std::chrono::milliseconds::zero()) return fail("timeout");  // rounds would end as they start
  VL_ASSIGN(journal::Journal journal, journal::Journal::open(directory + "/rounds.sqlite", create));
  Consensus engine(state, std::move(journal), std::move(signer), timeout, std::move(clock));
  if (create) {
    VL_TRY(engine.guarded_write());
  } else {
    VL_TRY(engine.restore());
  }
  return engine;
}

Result<Consensus> Consensus::create(const std::string& directory, const protocol::State& state,
                                    crypto::SharedKey signer, std::chrono::milliseconds timeout, Clock clock) {
  return init(directory, state, std::move(signer), timeout, std::move(clock), true);
}

Result<Consensus> Consensus::open(const std::string& directory, const protocol::State& state,
                                  crypto::SharedKey signer, std::chrono::milliseconds timeout, Clock clock) {
  return init(directory, state, std::move(signer), timeout, std::move(clock), false);
}

std::uint64_t Consensus::round() const { return members().find("round")->as_u64().value_or(0); }

Result<std::string> Consensus::leader() const { return state_.leader(round()); }

Status Consensus::crash(std::string_view name) {
  Status reached = crash_point(name);
  if (!reached.ok()) poisoned_ = true;
  return reached;
}

Status Consensus::guarded_write() {
  if (poisoned_) return fail("journal failed");
  // Set before the write and cleared only after it succeeds, so an early return leaves the engine
  // refusing further writes.
  poisoned_ = true;
  VL_TRY(journal_.write(checkpoint_, payload_mode(state_)));
  poisoned_ = false;
  return {};
}

Status Consensus::save() { return guarded_write(); }

Status Consensus::advance(const protocol::State& next) {
  if (next.chain != state_.chain || next.height != state_.height + 1) return fail("height");
  // Once a value is decided at this height, only the state with that tip may follow.
  if (decided_ && next.tip != tallies_.at(decided_->round).value) return fail("conflicting decision");
  state_ = next;
  // Must come after the new state is in place, since the checkpoint is built from it.
  checkpoint_ = consensus::checkpoint(state_, own());
  messages_.clear();
  tallies_.clear();
  outbox_.clear();
  round_started_.reset();
  decided_.reset();
  last_action_.reset();
  last_activity_ = json::Object{};
  VL_TRY(crash("advance.write"));
  VL_TRY(guarded_write());
  return crash("advance.written");
}

Result<std::optional<json::Value>> Consensus::finished() const {
  if (!decided_) return std::optional<json::Value>();
  const Tally& tally = tallies_.at(decided_->round);
  // Until final_at, the record waits for more commits. With 4 validators, 3 commits wait and the
  // fourth ends the wait at once.
  if (clock_.instant() < decided_->final_at && tally.commits.size() < state_.validators.size()) {
    return std::optional<json::Value>();
  }
  json::Object record;
  record.set("block", member(*tally.proposal, "block"));
  record.set("round", decided_->round);
  record.set("prepare", tally.prepares);
  record.set("commit", tally.commits);
  VL_ASSIGN(json::Value compacted, state_.compact(json::Value(std::move(record))));
  return std::optional<json::Value>(std::move(compacted));
}

}  // namespace veloran::consensus
