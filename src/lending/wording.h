// How the lending state is said to the seller: the status line's detail and
// the plan's state line. Every clock time carries the zone it is in. The
// decision is a value (rules.h); the words are a table of phrases, the
// page's own Chinese by default, another face's (the terminal's, in its
// run's language) when it passes its own. Pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "lending/rules.h"
#include "lending/zone.h"

namespace orvane::lending {

// Each phrase a pause is said with; "{1}", "{2}" stand for its values.
enum class Phrase {
  ManualPause,        // the seller paused
  PlanBroken,         // {1}: why the plan does not read
  QuotaUntil,         // {1}: when the cool-down ends
  QuotaUntilResumes,  // {1}: when the cool-down ends and lending resumes
  Cap,                // {1}: today's tokens
  CapEstimated,       // {1}: today's tokens, {2}: of them estimated
  Hours,              // outside the lending hours
  Resumes,            // appended: {1} when lending resumes
  Tomorrow,           // {1}: a clock time on the next day
};

// A phrase with its values put in.
using Words = std::function<std::string(Phrase, std::initializer_list<std::string>)>;
// The page's words (the seller's Chinese, as the page shows them).
const Words& pageWords();

// The paused status's detail for `d` (in the page's words, contains "暂停"
// whenever not lending); empty while lending. `count` gives the cap's
// figure, `planError` the broken plan's reason.
std::string pauseDetail(const Decision& d, const DayCount& count, const std::string& planError, const Zone& zone,
                        std::int64_t nowMs, const Words& words = pageWords());

// "08:00 UTC+8" on the day of `nowMs` in `zone`; "明天 08:00 UTC+8" the
// day after; "12-24 08:00 UTC+8" later.
std::string clockText(std::int64_t atMs, const Zone& zone, std::int64_t nowMs, const Words& words = pageWords());

// 360458 → "360,458": numbers a person reads.
std::string grouped(std::int64_t n);

}  // namespace orvane::lending
