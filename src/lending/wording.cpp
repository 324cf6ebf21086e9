/*
 * Puts a lending decision into the words the seller reads. pauseDetail picks a phrase by the
 * decision's reason and fills in its figures through grouped and its times through clockText. All
 * phrase text goes through the Words table handed in, so another table changes the language and
 * leaves the logic alone. Nothing here keeps state between calls, apart from the one page table
 * built on first use.
 */
#include "lending/wording.h"

#include <chrono>
#include <cstdio>

#include "common/fill_in.h"

namespace orvane::lending {
namespace {

constexpr std::int64_t kDayMs = 86400000;

std::int64_t localDay(std::int64_t utcMs, const Zone& zone) {
  std::int64_t local = utcMs + static_cast<std::int64_t>(zone.offsetAt(utcMs)) * 1000;
  // Rounds down, as plain division rounds toward zero: local -1 ms gives day -1, where -1 / kDayMs
  // would give 0 and merge it with the next day.
  return local >= 0 ? local / kDayMs : (local - kDayMs + 1) / kDayMs;
}

// The {1} and {2} in each text must match the values pauseDetail and clockText pass for that
// phrase, in the same order.
const char* pagePhrase(Phrase p) {
  switch (p) {
    case Phrase::ManualPause: return "已暂停出租";
    case Phrase::PlanBroken: return "已暂停：出租计划无法读取（{1}），修正后自动恢复";
    case Phrase::QuotaUntil: return "已暂停：服务商多次拒绝（额度或限流），冷却到 {1}";
    case Phrase::QuotaUntilResumes: return "已暂停：服务商多次拒绝（额度或限流），冷却到 {1} 恢复";
    case Phrase::Cap: return "已暂停：今日已出租 {1} tokens，达到每日上限";
    case Phrase::CapEstimated: return "已暂停：今日已出租 {1} tokens（含估算 {2}），达到每日上限";
    case Phrase::Hours: return "已暂停：不在出租时段";
    case Phrase::Resumes: return "，{1} 恢复";
    case Phrase::Tomorrow: return "明天 {1}";
  }
  return "";
}

}  // namespace

const Words& pageWords() {
  static const Words words = [](Phrase p, std::initializer_list<std::string> values) {
    return fillIn(pagePhrase(p), values);
  };
  return words;
}

std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits is left: for 360458, at i = 3 with three
    // remaining.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

std::string clockText(std::int64_t atMs, const Zone& zone, std::int64_t nowMs, const Words& words) {
  const std::int64_t local = atMs + static_cast<std::int64_t>(zone.offsetAt(atMs)) * 1000;
  // The second modulo keeps times before 1970 in range: local -60000 becomes 86340000, which is
  // 23:59.
  const std::int64_t inDay = ((local % kDayMs) + kDayMs) % kDayMs;
  const int minute = static_cast<int>(inDay / 60000);
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", minute / 60, minute % 60);
  // Counts calendar days in the zone, not spans of 24 hours: from 23:50 to 00:10 is already
  // tomorrow. A past day takes the dated form below.
  const std::int64_t days = localDay(atMs, zone) - localDay(nowMs, zone);
  const std::string at = std::string(hm) + " " + zone.label(atMs);
  if (days == 0) return at;
  if (days == 1) return words(Phrase::Tomorrow, {at});
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{localDay(atMs, zone)}}};
  char md[16];
  std::snprintf(md, sizeof md, "%02u-%02u ", static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return md + at;
}

std::string pauseDetail(const Decision& d, const DayCount& count, const std::string& planError, const Zone& zone,
                        std::int64_t nowMs, const Words& words) {
  auto clock = [&](std::int64_t atMs) { return clockText(atMs, zone, nowMs, words); };
  auto resumes = [&]() -> std::string { return d.lendsAtMs ? words(Phrase::Resumes, {clock(*d.lendsAtMs)}) : ""; };
  switch (d.reason) {
    case Reason::Lending:
      return "";
    case Reason::ManualPause:
      return words(Phrase::ManualPause, {});
    case Reason::PlanBroken:
      return words(Phrase::PlanBroken, {planError});
    case Reason::Quota:
      // Lending may resume later than the cool-down ends, for instance when that end falls outside
      // the hours; then both times are said. When they are equal, one phrase carries both. untilMs
      // is read untested, so a Quota decision must carry it.
      if (d.lendsAtMs && *d.lendsAtMs != *d.untilMs) return words(Phrase::QuotaUntil, {clock(*d.untilMs)}) + resumes();
      return words(d.lendsAtMs ? Phrase::QuotaUntilResumes : Phrase::QuotaUntil, {clock(*d.untilMs)});
    case Reason::Cap:
      return (count.estimated > 0 ? words(Phrase::CapEstimated, {grouped(count.tokens), grouped(count.estimated)})
                                  : words(Phrase::Cap, {grouped(count.tokens)})) +
             resumes();
    case Reason::Hours:
      return words(Phrase::Hours, {}) + resumes();
  }
  return "";
}

}  // namespace orvane::lending
