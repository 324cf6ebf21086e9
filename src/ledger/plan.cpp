/*
 * Decides whether to lend from the settings, the time and the day's tokens. refused() and manual()
 * change the state (recent refusals, cool-down, last manual action); decide() only reads it and
 * tests in order of precedence: manual pause, cool-down, daily cap, manual resume, lending hours.
 * Instants are UTC milliseconds and are shifted by the zone's offset only to find a minute of the
 * local day.
 */
#include "ledger/plan.h"

#include <cstdio>
#include <ctime>

#include "ledger/day.h"

namespace orvane::ledger {
namespace {

constexpr std::int64_t kMinuteMs = 60000;
constexpr int kDayMinutes = 1440;

// The end is exclusive. 22:00-08:00 is 1320 to 480: 23:00 (1380) passes the first half of the last
// test, 07:59 (479) the second, and 08:00 (480) neither.
bool contains(const LendWindow& w, int minute) {
  if (w.fromMinute < w.toMinute) return minute >= w.fromMinute && minute < w.toMinute;
  return minute >= w.fromMinute || minute < w.toMinute;  // across midnight
}

}  // namespace

ZoneOffset machineZone() {
  return [](std::int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    return static_cast<int>(tm.tm_gmtoff);
  };
}

Plan::Plan(PlanSettings settings, ZoneOffset zone) : s_(std::move(settings)), zone_(std::move(zone)) {}

bool Plan::inWindow(std::int64_t nowMs) const {
  if (s_.windows.empty()) return true;
  std::int64_t local = nowMs + static_cast<std::int64_t>(zone_(nowMs)) * 1000;
  // Adding a day before the second remainder keeps the minute within 0..1439 for a negative local
  // time too, since % takes the sign of its left operand.
  int minute = static_cast<int>(((local / kMinuteMs) % kDayMinutes + kDayMinutes) % kDayMinutes);
  for (const auto& w : s_.windows) {
    if (contains(w, minute)) return true;
  }
  return false;
}

// Steps through the next 1440 minutes and returns the first one whose lending state differs from
// the minute before. At 21:59:30 with 22:00-08:00, minuteStart is 21:59:00 and the first step
// already finds the edge at 22:00:00.
std::optional<std::int64_t> Plan::nextBoundary(std::int64_t nowMs, bool opening) const {
  if (s_.windows.empty()) return std::nullopt;
  std::int64_t local = nowMs + static_cast<std::int64_t>(zone_(nowMs)) * 1000;
  std::int64_t minuteStart = local - ((local % kMinuteMs) + kMinuteMs) % kMinuteMs;
  int minute = static_cast<int>(((minuteStart / kMinuteMs) % kDayMinutes + kDayMinutes) % kDayMinutes);
  // Edges where lending actually changes: an opening inside another window
  // (overlap) is none.
  auto lendingAt = [&](int m) {
    for (const auto& w : s_.windows) {
      if (contains(w, ((m % kDayMinutes) + kDayMinutes) % kDayMinutes)) return true;
    }
    return false;
  };
  for (int ahead = 1; ahead <= kDayMinutes; ++ahead) {
    int m = minute + ahead;
    bool now = lendingAt(m), before = lendingAt(m - 1);
    if (now == before) continue;
    if (opening && !now) continue;
    std::int64_t edgeLocal = minuteStart + ahead * kMinuteMs;
    // Converted with the offset of that moment, so a change of clocks in between counts.
    std::int64_t guess = edgeLocal - static_cast<std::int64_t>(zone_(nowMs)) * 1000;
    // The guess serves only to look up the offset near the edge. With +2 h now and +1 h after the
    // change, an 08:00 edge is guessed at 06:00 UTC, where +1 h already holds, so the result is
    // 07:00 UTC.
    return edgeLocal - static_cast<std::int64_t>(zone_(guess)) * 1000;
  }
  return std::nullopt;  // windows cover the whole day
}

std::string Plan::clock(std::int64_t ms) const {
  std::int64_t local = ms + static_cast<std::int64_t>(zone_(ms)) * 1000;
  int minute = static_cast<int>(((local / kMinuteMs) % kDayMinutes + kDayMinutes) % kDayMinutes);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", minute / 60, minute % 60);
  return buf;
}

// Keeps a sliding span of refusals, oldest first, so times should arrive in order. With 3 refusals
// in 5 minutes set, ones at minutes 0, 2 and 5 start nothing: at minute 5 the one at 0 is exactly
// a span old and is dropped, leaving two.
void Plan::refused(std::int64_t atMs) {
  if (s_.quotaRefusals <= 0) return;
  refusals_.push_back(atMs);
  const std::int64_t span = static_cast<std::int64_t>(s_.quotaMinutes) * kMinuteMs;
  while (!refusals_.empty() && refusals_.front() <= atMs - span) refusals_.pop_front();
  if (static_cast<int>(refusals_.size()) >= s_.quotaRefusals) {
    cooldownUntil_ = atMs + static_cast<std::int64_t>(s_.cooldownMinutes) * kMinuteMs;
    // The next cool-down needs a full count of new refusals.
    refusals_.clear();
  }
}

void Plan::manual(bool lend, std::int64_t atMs) {
  // The action expires at the next edge of either kind. Without windows, or when they cover the
  // whole day, there is no edge and it stands until the next manual action.
  manual_ = Manual{lend, atMs, nextBoundary(atMs)};
  if (lend) {
    // The user has seen the refusals and wants to go on.
    cooldownUntil_.reset();
    refusals_.clear();
  }
}

PlanDecision Plan::decide(std::int64_t nowMs, std::int64_t todayTokens) const {
  // An expired action is ignored here, not erased, since decide() changes nothing.
  const bool manualActive = manual_ && (!manual_->expiresMs || nowMs < *manual_->expiresMs);
  if (manualActive && !manual_->lend) return {false, "已手动暂停", manual_->expiresMs, "manual"};

  // The guard protects the account even after a manual resume: refusals
  // that come after it start a new cool-down.
  if (cooldownUntil_ && nowMs < *cooldownUntil_) {
    return {false, "已暂停：服务商多次拒绝（额度或限流），冷却到 " + clock(*cooldownUntil_) + " 恢复", cooldownUntil_,
            "quota"};
  }
  const std::int64_t dayEnd = platformDayStart(nowMs) + kDayMs;
  // A manual resume on a day whose cap was reached lends on for that day.
  const bool capWaived = manualActive && platformDayStart(manual_->atMs) == platformDayStart(nowMs);
  if (s_.dailyTokens > 0 && todayTokens >= s_.dailyTokens && !capWaived) {
    return {false, "已暂停：今日已出租 " + std::to_string(todayTokens) + " tokens，达到每日上限，" + clock(dayEnd) + " 恢复",
            dayEnd, "cap"};
  }
  // Tested before the hours, so a manual resume lends outside the windows, but after the cool-down
  // and the cap, which can still stop it.
  if (manualActive) return {true, "", manual_->expiresMs, "manual"};
  if (!inWindow(nowMs)) {
    auto opens = nextBoundary(nowMs, true);
    return {false, "已暂停：不在出租时段" + (opens ? "，" + clock(*opens) + " 恢复" : std::string()), opens, "hours"};
  }
  return {true, "", nextBoundary(nowMs), ""};
}

bool parseWindow(const std::string& text, LendWindow& out) {
  int h1, m1, h2, m2;
  char tail;
  // The extra %c catches trailing text: "08:00-12:00x" converts five fields instead of four and is
  // refused.
  if (std::sscanf(text.c_str(), "%2d:%2d-%2d:%2d%c", &h1, &m1, &h2, &m2, &tail) != 4) return false;
  // 24:00 closes at midnight.
  auto ok = [](int h, int m) { return (h >= 0 && h < 24 && m >= 0 && m < 60) || (h == 24 && m == 0); };
  if (!ok(h1, m1) || !ok(h2, m2)) return false;
  // The remainder turns 24:00 into 0, so 22:00-24:00 becomes 1320 to 0, which contains() reads as
  // a window up to midnight.
  LendWindow w{(h1 * 60 + m1) % kDayMinutes, (h2 * 60 + m2) % kDayMinutes};
  if (w.fromMinute == w.toMinute) return false;
  out = w;
  return true;
}

std::string windowText(const LendWindow& w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d-%02d:%02d", w.fromMinute / 60, w.fromMinute % 60, w.toMinute / 60,
                w.toMinute % 60);
  return buf;
}

}  // namespace orvane::ledger
