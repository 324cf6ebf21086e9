// orvane-relay's command line: a command (none: run the relay) and options,
// read against the table in cli_options.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "headless/cli_options.h"

namespace orvane::headless {

struct Cli {
  Command command = Command::Run;
  std::optional<Command> helpFor;      // Help: COMMAND --help
  std::optional<std::string> config;   // --config PATH, every command
  std::optional<std::string> server;   // login --server URL
  bool json = false;                   // stats --json
  std::optional<std::string> ui;       // run --ui ADDRESS:PORT
  std::optional<std::string> metrics;  // run --metrics ADDRESS:PORT
  bool allowRemote = false;            // run --allow-remote
  std::optional<std::string> onPause;  // run --on-pause-command PROGRAM
  std::vector<std::string> onPauseArgs;  // run --on-pause-arg ARG, in order
  // log, plan: their options, read by the command itself (parseOptions),
  // those given before the command word first.
  std::vector<std::string> rest;
};

// argv[0] is the program's name and is skipped. Fails when the line was not
// understood (usage, exit 2).
Result<Cli> parseCli(int argc, const char* const* argv);

struct GivenOption {
  const OptionSpec* spec;
  std::string value;  // empty for a flag
};

// The option at args[i], "--name VALUE", "--name=VALUE" or a bare flag, among
// `specs`; `i` moves past its value. Fails on a word not among them, a value
// missing or empty, and a value given to a flag.
Result<GivenOption> readOption(const std::vector<std::string>& args, std::size_t& i,
                               const std::vector<OptionSpec>& specs);

// Every word of `args` read as one of `specs` (a command's own options).
Result<std::vector<GivenOption>> parseOptions(const std::vector<std::string>& args,
                                              const std::vector<OptionSpec>& specs);

}  // namespace orvane::headless
