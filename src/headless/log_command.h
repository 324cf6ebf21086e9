// `orvane-relay log`: the ledger's records from a day on (the platform's
// day, UTC+8; today by default) as a table, JSON lines or CSV.
//
//   orvane-relay log [--since YYYY-MM-DD] [--json | --csv] [--config PATH]
#pragma once

#include <string>
#include <vector>

#include "headless/commands.h"

namespace orvane::headless {

// `args` are the words after "log". Exit status 0, 1 (no ledger, unreadable)
// or 2 (words not understood).
int runLog(CommandIo& io, const std::vector<std::string>& args);

}  // namespace orvane::headless
