#include "lending/rules.h"

#include "ledger/day.h"

namespace orvane::lending {
namespace {

constexpr std::int64_t kMinuteMs = 60000;
constexpr int kDayMinutes = 1440;
// Projecting when lending starts walks from one edge to the next; a handful
// of steps cover every combination of rules.
constexpr int kProjectionSteps = 8;

bool contains(const LendWindow& w, int minute) {
  if (w.fromMinute < w.toMinute) return minute >= w.fromMinute && minute < w.toMinute;
  return minute >= w.fromMinute || minute < w.toMinute;  // across midnight
}

int minuteOfDay(std::int64_t localMs) {
  return static_cast<int>(((localMs / kMinuteMs) % kDayMinutes + kDayMinutes) % kDayMinutes);
}

std::int64_t localMs(const Zone& zone, std::int64_t utcMs) {
  return utcMs + static_cast<std::int64_t>(zone.offsetAt(utcMs)) * 1000;
}

// The rules without the seller's own pause, at any instant: what the plan
// alone says then.
Decision automatic(const Situation& s, std::int64_t at) {
  if (s.planBroken) return {false, Reason::PlanBroken, std::nullopt, std::nullopt};
  if (s.guard.cooldownUntil && at < *s.guard.cooldownUntil)
    return {false, Reason::Quota, s.guard.cooldownUntil, std::nullopt};
  const std::int64_t dayEnd = ledger::platformDayStart(at) + ledger::kDayMs;
  if (s.plan.dailyTokens > 0 && countOn(s.count, at).tokens >= s.plan.dailyTokens)
    return {false, Reason::Cap, dayEnd, std::nullopt};
  if (!inWindow(s.plan, s.zone, at)) return {false, Reason::Hours, nextEdge(s.plan, s.zone, at, true), std::nullopt};
  return {true, Reason::Lending, nextEdge(s.plan, s.zone, at), std::nullopt};
}

}  // namespace

const char* reasonKey(Reason r) {
  switch (r) {
    case Reason::Lending: return "";
    case Reason::ManualPause: return "manual";
    case Reason::PlanBroken: return "plan_error";
    case Reason::Quota: return "quota";
    case Reason::Cap: return "cap";
    case Reason::Hours: return "hours";
  }
  return "";
}

void noteRefusal(const PlanSettings& plan, Guard& guard, std::int64_t atMs) {
  if (plan.quotaRefusals <= 0) return;
  guard.refusals.push_back(atMs);
  const std::int64_t span = static_cast<std::int64_t>(plan.quotaMinutes) * kMinuteMs;
  while (!guard.refusals.empty() && guard.refusals.front() <= atMs - span) guard.refusals.pop_front();
  if (static_cast<int>(guard.refusals.size()) >= plan.quotaRefusals) {
    const std::int64_t until = atMs + static_cast<std::int64_t>(plan.cooldownMinutes) * kMinuteMs;
    // A later refusal never shortens a cool-down already running.
    if (!guard.cooldownUntil || until > *guard.cooldownUntil) guard.cooldownUntil = until;
    guard.refusals.clear();
  }
}

void addTokens(DayCount& count, std::int64_t startedMs, std::int64_t tokens, bool estimated) {
  const std::int64_t day = ledger::platformDayStart(startedMs);
  if (day < count.dayStartMs) return;  // yesterday's request: that count is over
  if (day > count.dayStartMs) count = DayCount{day, day, 0, 0, 0};
  count.tokens += tokens;
  if (estimated) {
    count.estimated += tokens;
    ++count.unreported;
  }
}

DayCount countOn(const DayCount& count, std::int64_t nowMs) {
  const std::int64_t day = ledger::platformDayStart(nowMs);
  if (day == count.dayStartMs) return count;
  return DayCount{day, day, 0, 0, 0};
}

std::int64_t estimateTokens(std::int64_t requestBytes, std::int64_t answerBytes) {
  constexpr std::int64_t kBytesPerToken = 3;
  return (requestBytes + answerBytes + kBytesPerToken - 1) / kBytesPerToken;
}

Decision decide(const Situation& s) {
  if (s.manualPause) return {false, Reason::ManualPause, std::nullopt, std::nullopt};
  Decision now = automatic(s, s.nowMs);
  if (now.lend) return now;
  // When lending starts: follow the edges until every rule lends at once.
  std::optional<std::int64_t> at = now.untilMs;
  for (int i = 0; i < kProjectionSteps && at; ++i) {
    Decision then = automatic(s, *at);
    if (then.lend) {
      now.lendsAtMs = at;
      break;
    }
    at = then.untilMs;
  }
  return now;
}

bool inWindow(const PlanSettings& plan, const Zone& zone, std::int64_t nowMs) {
  if (plan.windows.empty()) return true;
  const int minute = minuteOfDay(localMs(zone, nowMs));
  for (const auto& w : plan.windows) {
    if (contains(w, minute)) return true;
  }
  return false;
}

std::optional<std::int64_t> nextEdge(const PlanSettings& plan, const Zone& zone, std::int64_t nowMs, bool opening) {
  if (plan.windows.empty()) return std::nullopt;
  const std::int64_t local = localMs(zone, nowMs);
  const std::int64_t minuteStart = local - ((local % kMinuteMs) + kMinuteMs) % kMinuteMs;
  const int minute = minuteOfDay(minuteStart);
  // Edges where lending actually changes: an opening inside another window
  // (an overlap) is none.
  auto lendingAt = [&](int m) {
    for (const auto& w : plan.windows) {
      if (contains(w, ((m % kDayMinutes) + kDayMinutes) % kDayMinutes)) return true;
    }
    return false;
  };
  for (int ahead = 1; ahead <= kDayMinutes; ++ahead) {
    const int m = minute + ahead;
    const bool now = lendingAt(m), before = lendingAt(m - 1);
    if (now == before || (opening && !now)) continue;
    const std::int64_t edgeLocal = minuteStart + ahead * kMinuteMs;
    // Converted with the offset of that moment, so a change of clocks in between counts.
    const std::int64_t guess = edgeLocal - static_cast<std::int64_t>(zone.offsetAt(nowMs)) * 1000;
    return edgeLocal - static_cast<std::int64_t>(zone.offsetAt(guess)) * 1000;
  }
  return std::nullopt;  // the windows cover the whole day
}

}  // namespace orvane::lending
