// The plan's own settings file beside the configuration (the configuration
// file itself is never touched): "plan.json", mode 0600.
//
//   {"hours":["22:00-08:00"],"daily_tokens":0,
//    "quota_guard":{"refusals":0,"minutes":5,"cooldown_minutes":30},"keep_days":90}
//
// "keep_days": 0 keeps no ledger at all.
#pragma once

#include <string>

#include "common/result.h"
#include "ledger/plan.h"

namespace orvane::ledger {

inline constexpr const char* kPlanFileName = "plan.json";

// Defaults (everything off) when the file does not exist.
Result<PlanSettings> loadPlan(const std::string& path);
// Written whole to a private temporary file and renamed over the old one.
Result<void> savePlan(const std::string& path, const PlanSettings& s);
std::string planJson(const PlanSettings& s);

}  // namespace orvane::ledger
