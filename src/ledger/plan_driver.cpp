/*
 * Supplies the plan with its inputs: the time, the day's tokens and the provider's refusals.
 * Refusals may come from another thread, so they wait in a list under refusalMu_ until decide()
 * applies them; the plan itself is touched only on the caller's thread and needs no lock.
 */
#include "ledger/plan_driver.h"

#include <chrono>

#include "ledger/day.h"

namespace orvane::ledger {

WallMs machineClock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

std::int64_t dayTokens(Store& reader, std::int64_t nowMs) {
  const std::int64_t from = platformDayStart(nowMs);
  auto t = reader.totals(from, from + kDayMs);
  // A total that cannot be read counts as 0, so it does not trip the cap.
  return t ? t->promptTokens + t->completionTokens : 0;
}

DayTokens ledgerDayTokens(std::string path) {
  if (path.empty()) return [](std::int64_t) -> std::int64_t { return 0; };
  // std::function needs a copyable callable, hence the shared pointer around the unique one;
  // copies of the function share one open reader. While the file cannot be opened the count is 0
  // and the next call tries again.
  auto reader = std::make_shared<std::unique_ptr<Store>>();
  return [path = std::move(path), reader](std::int64_t nowMs) -> std::int64_t {
    if (!*reader) {
      auto r = Store::openExisting(path);
      if (!r) return 0;
      *reader = std::move(*r);
    }
    return dayTokens(**reader, nowMs);
  };
}

std::string withDropped(std::string detail, std::uint64_t dropped) {
  if (dropped == 0) return detail;
  // Never the word for paused: relaying goes on, the page must not show a pause.
  std::string note = "账本写入跟不上，" + std::to_string(dropped) + " 条记录未能记入，转发照常";
  return detail.empty() ? note : detail + "；" + note;
}

PlanDriver::PlanDriver(PlanSettings settings, DayTokens tokens, WallMs now, ZoneOffset zone)
    : zone_(std::move(zone)), plan_(std::move(settings), zone_), tokens_(std::move(tokens)), now_(std::move(now)) {}

// The last action is replayed with its original time, so its expiry follows the new windows; if
// that edge has already passed, the action no longer counts.
void PlanDriver::reset(PlanSettings settings) {
  plan_ = Plan(std::move(settings), zone_);
  if (lastManual_) plan_.manual(lastManual_->first, lastManual_->second);
}

void PlanDriver::manual(bool lend) {
  lastManual_ = std::make_pair(lend, now_());
  plan_.manual(lend, lastManual_->second);
}

void PlanDriver::refused(std::int64_t atMs) {
  std::lock_guard<std::mutex> lock(refusalMu_);
  refusals_.push_back(atMs);
}

PlanDecision PlanDriver::decide() {
  std::vector<std::int64_t> refusals;
  {
    std::lock_guard<std::mutex> lock(refusalMu_);
    // Swapped out so the lock is not held while the plan works or the tokens are read.
    refusals.swap(refusals_);
  }
  for (std::int64_t at : refusals) plan_.refused(at);
  const std::int64_t t = now_();
  return plan_.decide(t, tokens_ ? tokens_(t) : 0);
}

}  // namespace orvane::ledger
