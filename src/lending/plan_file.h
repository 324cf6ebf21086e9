// The plan's own settings file beside the configuration (the configuration
// file itself is never touched), mode 0600:
//
//   {"hours":["22:00-08:00"],"zone":"Asia/Shanghai","daily_tokens":0,
//    "quota_guard":{"refusals":0,"minutes":5,"cooldown_minutes":30},"keep_days":90}
//
// "keep_days": 0 keeps no ledger at all; "zone" left out: the machine's.
// Every program that edits it (the dashboards, `orvane-relay plan`) does so
// under one lock, from the file as it is now, so no edit is lost; each
// running relay reads it again when it changes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "lending/plan.h"
#include "lending/plan_words.h"

namespace orvane::lending {

inline constexpr const char* kPlanFileName = "plan.json";

struct PlanFile {
  PlanSettings settings;
  // Names the file's content; "none" while there is no file (the defaults).
  std::string version;
};

// Defaults when the file does not exist. A failure names the file and what
// is wrong with it, in `words` (the page's by default).
Result<PlanFile> readPlanFile(const std::string& path, const PlanWords& words = pagePlanWords());
// One read of the file: its settings or why they do not read (as a value,
// for each face to word), and its version either way (empty when the file
// cannot be read at all).
struct PlanRead {
  Result<PlanSettings, PlanProblem> settings;
  std::string version;
};
PlanRead readPlanAndVersion(const std::string& path);
Result<PlanSettings> loadPlan(const std::string& path, const PlanWords& words = pagePlanWords());
// The version readPlanFile would give, also for a file that does not parse
// (an edit may replace such a file knowingly); empty when it cannot be read.
std::string planFileVersion(const std::string& path);
Result<PlanSettings> parsePlan(const std::string& text, const PlanWords& words = pagePlanWords());
std::string planJson(const PlanSettings& s);

// Written whole to a private temporary file and renamed over the old one;
// no lock (the editing functions below take it).
Result<void> savePlan(const std::string& path, const PlanSettings& s, const PlanWords& words = pagePlanWords());

// Reads the file under its lock, applies `edit` and writes the result.
// With `baseVersion`, an edit started from another version than the file's
// is refused (kStalePlan) and nothing is written. Gives what was written.
using PlanEdit = std::function<Result<PlanSettings>(PlanSettings)>;
// Its own failures are in `words`; `edit`'s pass as they are.
Result<PlanFile> editPlanFile(const std::string& path, const std::optional<std::string>& baseVersion,
                              const PlanEdit& edit, const PlanWords& words = pagePlanWords());

}  // namespace orvane::lending
