// `orvane-relay plan`: shows the lending plan, or changes it.
//
//   orvane-relay plan [--hours HH:MM-HH:MM[,...]|off] [--daily-tokens N|off]
//                     [--quota-guard N/MINUTES[/COOLDOWN]|off] [--keep-days N]
//                     [--config PATH]
#pragma once

#include <string>
#include <vector>

#include "headless/commands.h"

namespace orvane::headless {

// `args` are the words after "plan". Exit status 0, 1 (the file could not
// be read or written) or 2 (words not understood).
int runPlan(CommandIo& io, const std::vector<std::string>& args);

}  // namespace orvane::headless
