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

#include <string>
#include <vector>

#include "headless/commands.h"
#include "headless/log_query.h"

namespace orvane::headless {

// `args` are the words after "log". Exit status 0, 1 (no ledger, unreadable,
// output not written) or 2 (words not understood).
int runLog(CommandIo& io, const std::vector<std::string>& args);

}  // namespace orvane::headless
