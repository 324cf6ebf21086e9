#include "lending/said_status.h"

namespace orvane::lending {

std::string withDropped(std::string detail, std::uint64_t dropped) {
  if (dropped == 0) return detail;
  // Never the word for paused: relaying goes on, the page must not show a pause.
  std::string note = "账本写入跟不上，" + std::to_string(dropped) + " 条记录未能记入，转发照常";
  return detail.empty() ? note : detail + "；" + note;
}


agent::Status SaidStatus::say(const agent::Status& raw, const ledger::Ledger* l) {
  agent::Status out = raw;
  std::lock_guard<std::mutex> lock(mu_);
  said_ = raw;
  dropped_ = l ? l->counters().dropped.load() : 0;
  out.Detail = withDropped(raw.Detail, dropped_);
  return out;
}

std::optional<agent::Status> SaidStatus::dropsSince(const ledger::Ledger* l) const {
  if (!l) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (l->counters().dropped.load() == dropped_) return std::nullopt;
  return said_;
}

}  // namespace orvane::ledger
