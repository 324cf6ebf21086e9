// The lending plan as the page reads and edits it: its JSON (with the plan's
// state, today's count and the zones) and an edit applied over the plan file
// as it is when saved.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "lending/plan_file.h"
#include "lending/runner.h"

namespace orvane::app {

std::string planViewJson(const lending::LendingView& v);

struct PlanEditRequest {
  std::optional<std::string> version;  // the plan's version the page started from
  lending::PlanEdit apply;
};
// `text`: a JSON object with some of planViewJson's keys (the state and the
// figures are ignored); a key left out keeps its value. Fails with a message
// naming the field, in the page's language.
Result<PlanEditRequest> parsePlanEdit(const std::string& text);

}  // namespace orvane::app
