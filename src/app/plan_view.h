// The lending plan as the page reads and edits it: its JSON (with the plan's
// current decision) and an edit applied over the settings in force.
#pragma once

#include <string>

#include "common/result.h"
#include "ledger/plan.h"

namespace orvane::app {

std::string planViewJson(const ledger::PlanSettings& s, const ledger::PlanDecision& state);
// `text`: a JSON object with some of planViewJson's keys ("state" is
// ignored); a key left out keeps its value. Fails with a message naming the
// field, in the page's language.
Result<ledger::PlanSettings> editPlan(const ledger::PlanSettings& base, const std::string& text);

}  // namespace orvane::app
