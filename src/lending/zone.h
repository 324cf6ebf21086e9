// The time zone the lending hours are read in: a named zone (IANA, from the
// system's zone files, changes of clocks included), or a fixed offset for
// tests. Cheap to copy; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "lending/plan_words.h"

namespace date {
class time_zone;
}

namespace orvane::lending {

class Zone {
 public:
  // "Asia/Shanghai", "UTC", ...; fails for a name the system does not know
  // (PlanFault::UnknownZone, in `words`).
  static Result<Zone> named(const std::string& name, const PlanWords& words = pagePlanWords());
  // This machine's zone: $TZ when it names a zone, else the system's
  // setting, else UTC.
  static Zone machine();
  // A zone that never changes its clocks; for tests.
  static Zone fixed(int offsetSeconds, std::string name);

  const std::string& name() const { return name_; }
  // Seconds east of UTC at the instant `utcMs`.
  int offsetAt(std::int64_t utcMs) const;
  // The offset as people write it: "UTC+8", "UTC+5:30", "UTC-3", "UTC".
  std::string label(std::int64_t utcMs) const;
  bool operator==(const Zone& o) const { return name_ == o.name_ && tz_ == o.tz_ && fixed_ == o.fixed_; }

 private:
  std::string name_ = "UTC";
  const date::time_zone* tz_ = nullptr;  // null: fixed_
  int fixed_ = 0;
};

}  // namespace orvane::lending
