// What can be wrong with a lending plan, as a value: the fault and its raw
// values (a key, a range, a name, a file). Each face words it in its own
// language by passing its phrases; the page's Chinese by default. Pure; any
// thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvane::lending {

// "{1}", "{2}" stand for the values each fault comes with.
enum class PlanFault {
  NotObject,     // the file is not a JSON object
  NotList,       // {1}: the key
  NotText,       // {1}: the key
  NotSection,    // {1}: the key (not an object)
  NotInteger,    // {1}: the key
  OutOfRange,    // {1}: the key, {2} lowest, {3} highest
  NotCount,      // {1}: the key (a whole number from 0)
  HoursNotText,  // {1}: the entry of "hours", as JSON
  HoursEntry,    // {1}: the entry of "hours", as JSON, {2}: what is wrong with it (worded)
  WindowForm,    // not HH:MM-HH:MM
  WindowRange,   // a time outside 00:00 to 24:00
  WindowSame,    // the same time twice
  UnknownZone,   // {1}: the name
  TooLarge,      // the file is too large to be a plan
  System,        // {1}: the system's text, {2}: its errno
  Busy,          // another program holds the plan's lock
  Stale,         // the file changed since the edit began
};

struct PlanProblem {
  PlanFault fault = PlanFault::NotObject;
  std::vector<std::string> values;
  std::string section;  // the object the fault is in ("quota_guard"), or empty
  std::string entry;    // the entry of "hours" a window fault is in (JSON), or empty
  std::string file;     // the file it is in, or empty
};

// The page's words for PlanFault::Stale, which the page compares against.
inline constexpr const char* kStalePlan = "出租计划已在别处修改（例如终端里的 orvane-relay plan），已重新载入，请核对后再保存";

using PlanWords = std::function<std::string(PlanFault, const std::vector<std::string>&)>;
// The page's words (the seller's Chinese, as the page shows them).
const PlanWords& pagePlanWords();

// The problem as a person reads it: "FILE: SECTION: what is wrong".
std::string sayProblem(const PlanProblem& p, const PlanWords& words = pagePlanWords());

}  // namespace orvane::lending
