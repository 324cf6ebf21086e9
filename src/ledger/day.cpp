/*
 * Converts between UTC milliseconds and calendar text. Platform dates shift the instant by eight
 * hours and read it as UTC, and parsing takes the shift off again; localDateTime alone uses the
 * machine's zone.
 */
#include "ledger/day.h"

#include <cstdio>
#include <ctime>

#include "common/utc_offset.h"

namespace orvane::ledger {

std::string platformDate(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>((ms + kPlatformOffsetMs) / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Sized for any int the fields could hold, so nothing is ever cut.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

bool parsePlatformDate(const std::string& text, std::int64_t& startMs) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  // A fourth conversion means text after the day, as in "2026-1-011", so exactly three must
  // succeed.
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31 || y < 1970) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  std::time_t t = timegm(&tm);
  std::tm back{};
  gmtime_r(&t, &back);
  // timegm rolls that date over to March 2, so the day returns as 2, not 30.
  if (back.tm_mday != d) return false;  // 2026-02-30
  startMs = static_cast<std::int64_t>(t) * 1000 - kPlatformOffsetMs;
  return true;
}

std::string localDateTime(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf) + " " + utcOffsetLabel(tm.tm_gmtoff);
}

}  // namespace orvane::ledger
