// The lending rules as one pure step: given the plan, today's counts, the
// quota guard's memory, the seller's own pause and the time, whether to lend
// now, why not (a value, not wording) and when that changes by itself.
//
//   - A manual pause holds until a manual resume.
//   - A resume hands control back to the plan: whatever the plan says then
//     holds, and the decision says why and when lending starts.
//   - Lending outside the plan means editing the plan.
//   - A quota cool-down always ends on time, whatever happened before it.
//   - A plan file that does not read stops lending until it does.
//
// Everything here is pure and takes the time as an argument; the runner
// (runner.h) brings the clock, the counts and the side effects.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "lending/plan.h"
#include "lending/zone.h"

namespace orvane::lending {

enum class Reason {
  Lending,      // lending now
  ManualPause,  // the seller paused
  PlanBroken,   // the plan file does not read
  Quota,        // the quota guard's cool-down
  Cap,          // today's tokens reached the daily cap
  Hours,        // outside the lending hours
};
// "", "manual", "plan_error", "quota", "cap", "hours": for the page and logs.
const char* reasonKey(Reason r);

// The quota guard's memory: the refusals within its span and the cool-down.
struct Guard {
  std::deque<std::int64_t> refusals;
  std::optional<std::int64_t> cooldownUntil;
};
// The provider refused the key for quota or rate at `atMs`.
void noteRefusal(const PlanSettings& plan, Guard& guard, std::int64_t atMs);

// Tokens lent on one platform day, as this program counted them.
struct DayCount {
  std::int64_t dayStartMs = 0;   // the platform day counted (UTC ms of its start)
  std::int64_t fromMs = 0;       // counted since: the day's start, or start-up without a ledger to begin from
  std::int64_t tokens = 0;       // reported and estimated together
  std::int64_t estimated = 0;    // of those, estimated from an answer's bytes
  std::int64_t unreported = 0;   // answers counted by estimate
};
// Counts `tokens` for a request that started at `startedMs`; a new platform
// day starts the count again (from the day's start).
void addTokens(DayCount& count, std::int64_t startedMs, std::int64_t tokens, bool estimated);
// What `count` holds for the platform day of `nowMs` (nothing once the day is over).
DayCount countOn(const DayCount& count, std::int64_t nowMs);

// The tokens an answer that ended before the provider reported its usage is
// counted as: a token for every three bytes of the question and of the
// answer (a token of text takes three to four bytes; an event stream's
// framing adds more), so a cap errs on the seller's side.
std::int64_t estimateTokens(std::int64_t requestBytes, std::int64_t answerBytes);

struct Decision {
  bool lend = true;
  Reason reason = Reason::Lending;
  // When this decision may change by itself (the next window edge, the end
  // of the cool-down, the platform's next day); nullopt: only an action or
  // an edit changes it.
  std::optional<std::int64_t> untilMs;
  // Not lending: when lending starts by itself, every rule considered;
  // nullopt for a manual pause, a broken plan, or never.
  std::optional<std::int64_t> lendsAtMs;
  bool operator==(const Decision&) const = default;
};

struct Situation {
  const PlanSettings& plan;
  const Zone& zone;  // the plan's
  const DayCount& count;
  const Guard& guard;
  bool manualPause = false;
  bool planBroken = false;
  std::int64_t nowMs = 0;
};
Decision decide(const Situation& s);

// Whether `nowMs` falls in a lending window (true without windows), and the
// next instant after `nowMs` when lending hours open or close (`opening`:
// opens only); nullopt without windows or when they cover the whole day.
bool inWindow(const PlanSettings& plan, const Zone& zone, std::int64_t nowMs);
std::optional<std::int64_t> nextEdge(const PlanSettings& plan, const Zone& zone, std::int64_t nowMs,
                                     bool opening = false);

}  // namespace orvane::lending
