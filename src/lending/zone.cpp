/*
 * Answers what offset from UTC holds at an instant, either from an entry of the date library's
 * zone database or from a fixed number. A set tz_ wins over fixed_. The entry belongs to the
 * library, so copies of a Zone share it.
 */
#include "lending/zone.h"

#include <date/tz.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/utc_offset.h"

namespace orvane::lending {

Result<Zone> Zone::named(const std::string& name, const PlanWords& words) {
  // The zone files' names never hold these; a path must not reach the reader.
  if (name.empty() || name.size() > 64 || name.find("..") != std::string::npos || name.front() == '/')
    return fail(words(PlanFault::UnknownZone, {name}));
  try {
    Zone z;
    z.tz_ = date::locate_zone(name);
    z.name_ = name;
    return z;
  } catch (const std::exception&) {
    return fail(words(PlanFault::UnknownZone, {name}));
  }
}

Zone Zone::machine() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    // POSIX allows a leading colon, so ":Asia/Shanghai" is looked up as "Asia/Shanghai". A value
    // that named() refuses, such as an absolute path, falls through to the system's setting.
    std::string name = *tz == ':' ? tz + 1 : tz;
    if (auto z = named(name)) return *z;
  }
  try {
    const date::time_zone* tz = date::current_zone();
    Zone z;
    z.tz_ = tz;
    z.name_ = std::string(tz->name());
    return z;
  } catch (const std::exception&) {
    return fixed(0, "UTC");  // no zone configured, as in a bare container
  }
}

Zone Zone::fixed(int offsetSeconds, std::string name) {
  Zone z;
  z.fixed_ = offsetSeconds;
  z.name_ = std::move(name);
  return z;
}

int Zone::offsetAt(std::int64_t utcMs) const {
  if (!tz_) return fixed_;
  // Rounds down to whole seconds before 1970 too: -1 ms is second -1, not 0.
  auto t = date::sys_seconds{std::chrono::seconds{utcMs >= 0 ? utcMs / 1000 : (utcMs - 999) / 1000}};
  return static_cast<int>(tz_->get_info(t).offset.count());
}

std::string Zone::label(std::int64_t utcMs) const {
  return utcOffsetLabel(offsetAt(utcMs));
}

}  // namespace orvane::lending
