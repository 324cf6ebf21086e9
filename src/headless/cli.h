// orvane-relay's command line: a command (none: run the relay) and options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace orvane::headless {

enum class Command { Run, Login, SetKey, Stats, Log, Plan, Version, Help };

struct Cli {
  Command command = Command::Run;
  std::optional<std::string> config;   // --config PATH, every command
  std::optional<std::string> server;   // login --server URL
  bool json = false;                   // stats --json
  std::optional<std::string> ui;       // run --ui ADDRESS:PORT
  std::optional<std::string> metrics;  // run --metrics ADDRESS:PORT
  bool allowRemote = false;            // run --allow-remote
  std::vector<std::string> rest;       // log, plan: the words after the command
};

// argv[0] is the program's name and is skipped. Fails when the line was not
// understood (usage, exit 2).
Result<Cli> parseCli(int argc, const char* const* argv);

std::string usage();
std::string versionText();

}  // namespace orvane::headless
