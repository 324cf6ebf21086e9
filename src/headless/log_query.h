// What the words after `orvane-relay log` ask for: the span of the
// platform's days, the form, how many requests. A pure step, tested by a
// table without a ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "headless/log_forms.h"

namespace orvane::headless {

// What the words after "log" ask for.
struct LogQuery {
  std::int64_t fromMs = 0;            // [fromMs, toMs)
  std::int64_t toMs = 0;
  std::string span;                   // "Today (2026-12-17, ...)", in this run's language
  LogForm form = LogForm::Table;
  bool summary = false;
  std::int64_t latest = -1;           // the newest this many requests; -1: all
  std::optional<std::string> config;  // --config
};

// The table's default: the latest this many requests.
inline constexpr std::int64_t kLogTableLatest = 50;

// Reads `args` with today being the platform's day of `nowMs`; the failure
// is the reason to print before the usage.
Result<LogQuery> readLogQuery(const std::vector<std::string>& args, std::int64_t nowMs);

}  // namespace orvane::headless
