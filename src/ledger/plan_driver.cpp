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
  return t ? t->promptTokens + t->completionTokens : 0;
}

std::string withDropped(std::string detail, std::uint64_t dropped) {
  if (dropped == 0) return detail;
  // Never the word for paused: relaying goes on, the page must not show a pause.
  std::string note = "账本写入跟不上，" + std::to_string(dropped) + " 条记录未能记入，转发照常";
  return detail.empty() ? note : detail + "；" + note;
}

PlanDriver::PlanDriver(PlanSettings settings, std::string ledgerPath, WallMs now, ZoneOffset zone)
    : zone_(std::move(zone)), plan_(std::move(settings), zone_), ledgerPath_(std::move(ledgerPath)), now_(std::move(now)) {}

void PlanDriver::reset(PlanSettings settings) { plan_ = Plan(std::move(settings), zone_); }

void PlanDriver::refused(std::int64_t atMs) {
  std::lock_guard<std::mutex> lock(refusalMu_);
  refusals_.push_back(atMs);
}

PlanDecision PlanDriver::decide() {
  std::vector<std::int64_t> refusals;
  {
    std::lock_guard<std::mutex> lock(refusalMu_);
    refusals.swap(refusals_);
  }
  for (std::int64_t at : refusals) plan_.refused(at);
  const std::int64_t t = now_();
  std::int64_t tokens = 0;
  if (!ledgerPath_.empty()) {
    if (!reader_) {
      if (auto r = Store::openExisting(ledgerPath_)) reader_ = std::move(*r);
    }
    if (reader_) tokens = dayTokens(*reader_, t);
  }
  return plan_.decide(t, tokens);
}

}  // namespace orvane::ledger
