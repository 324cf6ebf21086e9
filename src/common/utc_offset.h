// An offset from UTC as people write it: "UTC+8", "UTC+5:30", "UTC-3", "UTC".
// Every clock time a person reads carries one. Pure; any thread.
#pragma once

#include <cstdio>
#include <string>

namespace orvane {

inline std::string utcOffsetLabel(long offsetSeconds) {
  if (offsetSeconds == 0) return "UTC";
  const char sign = offsetSeconds < 0 ? '-' : '+';
  if (offsetSeconds < 0) offsetSeconds = -offsetSeconds;
  const long h = offsetSeconds / 3600, m = (offsetSeconds % 3600) / 60;
  char buf[32];
  if (m == 0) std::snprintf(buf, sizeof buf, "UTC%c%ld", sign, h);
  else std::snprintf(buf, sizeof buf, "UTC%c%ld:%02ld", sign, h, m);
  return buf;
}

}  // namespace orvane
