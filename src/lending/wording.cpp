#include "lending/wording.h"

#include <cstdio>

namespace orvane::lending {
namespace {

constexpr std::int64_t kDayMs = 86400000;

std::int64_t localDay(std::int64_t utcMs, const Zone& zone) {
  std::int64_t local = utcMs + static_cast<std::int64_t>(zone.offsetAt(utcMs)) * 1000;
  return local >= 0 ? local / kDayMs : (local - kDayMs + 1) / kDayMs;
}

}  // namespace

std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

std::string clockText(std::int64_t atMs, const Zone& zone, std::int64_t nowMs) {
  const std::int64_t local = atMs + static_cast<std::int64_t>(zone.offsetAt(atMs)) * 1000;
  const std::int64_t inDay = ((local % kDayMs) + kDayMs) % kDayMs;
  const int minute = static_cast<int>(inDay / 60000);
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", minute / 60, minute % 60);
  const std::int64_t days = localDay(atMs, zone) - localDay(nowMs, zone);
  std::string out;
  if (days == 1) {
    out = "明天 ";
  } else if (days != 0) {
    // Civil date from days since the epoch (Howard Hinnant's algorithm).
    std::int64_t z = localDay(atMs, zone) + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    char md[16];
    std::snprintf(md, sizeof md, "%02d-%02d ", m, d);
    out = md;
  }
  return out + hm + " " + zone.label(atMs);
}

std::string pauseDetail(const Decision& d, const DayCount& count, const std::string& planError, const Zone& zone,
                        std::int64_t nowMs) {
  auto resumes = [&]() -> std::string {
    return d.lendsAtMs ? "，" + clockText(*d.lendsAtMs, zone, nowMs) + " 恢复" : std::string();
  };
  switch (d.reason) {
    case Reason::Lending:
      return "";
    case Reason::ManualPause:
      return "已暂停出租";
    case Reason::PlanBroken:
      return "已暂停：出租计划无法读取（" + planError + "），修正后自动恢复";
    case Reason::Quota: {
      std::string s = "已暂停：服务商多次拒绝（额度或限流），冷却到 " + clockText(*d.untilMs, zone, nowMs);
      if (d.lendsAtMs && *d.lendsAtMs != *d.untilMs) return s + resumes();
      return s + (d.lendsAtMs ? " 恢复" : "");
    }
    case Reason::Cap: {
      std::string s = "已暂停：今日已出租 " + grouped(count.tokens) + " tokens";
      if (count.estimated > 0) s += "（含估算 " + grouped(count.estimated) + "）";
      return s + "，达到每日上限" + resumes();
    }
    case Reason::Hours:
      return "已暂停：不在出租时段" + resumes();
  }
  return "";
}

}  // namespace orvane::lending
