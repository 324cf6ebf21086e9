// `orvane-relay log`: the ledger's requests over a span of the platform's
// days (UTC+8; today by default) as an 80-column table, a wide table, JSON
// lines or CSV, or their totals per day and model (--summary). Rows are
// written as the ledger yields them, so memory stays the same whatever the
// span holds.
//
//   orvane-relay log [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--days N]
//                    [--limit N|all] [--wide | --json | --csv] [--summary]
//                    [--config PATH]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "headless/commands.h"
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

// `args` are the words after "log". Exit status 0, 1 (no ledger, unreadable,
// output not written) or 2 (words not understood).
int runLog(CommandIo& io, const std::vector<std::string>& args);

}  // namespace orvane::headless
