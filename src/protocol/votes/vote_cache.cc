#include "protocol/votes/vote_cache.h"

namespace veloran::protocol::votes {

Result<std::shared_ptr<const VerifiedVote>> VoteCache::find(std::string_view phase, std::string_view voter) const {
  auto guard = lock_.lock();
  if (!guard) return fail("vote cache");
  auto found = entries_.find(std::pair<std::string_view, std::string_view>(phase, voter));
  if (found == entries_.end()) return std::shared_ptr<const VerifiedVote>();
  return found->second;
}

Status VoteCache::insert(std::string phase, std::string voter, VerifiedVote vote) {
  // Built before locking, and a replaced entry is released after unlocking: the lock
  // covers only the map update.
  auto entry = std::make_shared<const VerifiedVote>(std::move(vote));
  std::shared_ptr<const VerifiedVote> replaced;
  auto guard = lock_.lock();
  if (!guard) return fail("vote cache");
  auto [slot, inserted] = entries_.try_emplace(Slot(std::move(phase), std::move(voter)), entry);
  if (!inserted) replaced = std::exchange(slot->second, std::move(entry));
  return {};
}

}  // namespace veloran::protocol::votes
