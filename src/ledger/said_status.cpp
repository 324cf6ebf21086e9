/*
 * Remembers the last raw status and the drop count it was worded with, both under mu_, so a poll
 * can tell when the status needs saying again.
 */
#include "ledger/said_status.h"

#include "ledger/plan_driver.h"

namespace orvane::ledger {

agent::Status SaidStatus::say(const agent::Status& raw, const Ledger* l) {
  agent::Status out = raw;
  std::lock_guard<std::mutex> lock(mu_);
  said_ = raw;
  dropped_ = l ? l->counters().dropped.load() : 0;
  out.Detail = withDropped(raw.Detail, dropped_);
  return out;
}

std::optional<agent::Status> SaidStatus::dropsSince(const Ledger* l) const {
  if (!l) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (l->counters().dropped.load() == dropped_) return std::nullopt;
  // The raw status, without the note: passed through say() again it gets one note with the new
  // count.
  return said_;
}

}  // namespace orvane::ledger
