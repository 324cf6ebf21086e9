// How the lending state is said to the seller, in the page's language; the
// status line's detail and the plan's state line. Every clock time carries
// the zone it is in. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "lending/rules.h"
#include "lending/zone.h"

namespace orvane::lending {

// The paused status's detail for `d` (contains "暂停" whenever not
// lending); empty while lending. `count` gives the cap's figure,
// `planError` the broken plan's reason.
std::string pauseDetail(const Decision& d, const DayCount& count, const std::string& planError, const Zone& zone,
                        std::int64_t nowMs);

// "08:00 UTC+8" on the day of `nowMs` in `zone`; "明天 08:00 UTC+8" the
// day after; "12-24 08:00 UTC+8" later.
std::string clockText(std::int64_t atMs, const Zone& zone, std::int64_t nowMs);

// 360458 → "360,458": numbers a person reads.
std::string grouped(std::int64_t n);

}  // namespace orvane::lending
