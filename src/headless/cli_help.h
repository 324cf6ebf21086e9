// What orvane-relay says about its command line: the usage lines on a
// mistake, --help, COMMAND --help and --version. Made from the table in
// cli_options.h, lines wrapped for an 80-column terminal.
#pragma once

#include <string>

#include "headless/cli_options.h"

namespace orvane::headless {

// Every command's usage lines ("usage: orvane-relay ...").
std::string usage();
// One command's usage lines.
std::string commandUsage(Command command);
// --help: the usage, the commands, the relay's options, the files, the exit
// statuses and where to read more.
std::string helpText();
// COMMAND --help: its usage, what it does and each of its options.
std::string commandHelp(Command command);
std::string versionText();

}  // namespace orvane::headless
