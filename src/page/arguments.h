// Reading a call's arguments: the body's JSON array of texts, and the plan
// edit that SavePlan carries as JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_read.h"
#include "common/result.h"
#include "lending/plan_file.h"

namespace orvane::page {

using Args = std::vector<std::string>;

// The body (already cut to what is read) as the call's argument list: empty,
// the literal null (both: no arguments) or a JSON array. No value: neither.
std::optional<app::jsonread::Value> argumentList(std::string_view body);

// How many arguments the list holds.
std::size_t argumentCount(const app::jsonread::Value& list);

// Every argument as text: a JSON string gives its text, null the empty text.
// No value when any other kind of element is there.
std::optional<Args> textArguments(const app::jsonread::Value& list);

struct PlanEditRequest {
  std::optional<std::string> version;  // the plan's version the page started from
  lending::PlanEdit apply;
};
// `text`: a JSON object with some of the plan reply's keys (the state and the
// figures are ignored); a key left out keeps its value. Fails with a message
// naming the field, in the page's language.
Result<PlanEditRequest> parsePlanEdit(const std::string& text);

}  // namespace orvane::page
