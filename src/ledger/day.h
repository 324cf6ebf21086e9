// The platform counts days in UTC+8, whatever the machine's zone.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::ledger {

inline constexpr std::int64_t kDayMs = 86400000;
inline constexpr std::int64_t kPlatformOffsetMs = 8 * 3600000;

// Start of the platform's day holding `ms` (UTC milliseconds).
inline std::int64_t platformDayStart(std::int64_t ms) {
  std::int64_t shifted = ms + kPlatformOffsetMs;
  std::int64_t day = shifted >= 0 ? shifted / kDayMs : (shifted - kDayMs + 1) / kDayMs;
  return day * kDayMs - kPlatformOffsetMs;
}

// "YYYY-MM-DD" as the platform names that day.
std::string platformDate(std::int64_t ms);
// The start of the platform's day named "YYYY-MM-DD"; false when it is no date.
bool parsePlatformDate(const std::string& text, std::int64_t& startMs);
// This machine's local date and time with the offset in force then:
// "YYYY-MM-DD HH:MM:SS UTC+8".
std::string localDateTime(std::int64_t ms);

}  // namespace orvane::ledger
