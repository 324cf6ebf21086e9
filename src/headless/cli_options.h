// Everything orvane-relay's command line accepts, in one table: each command
// with its options and what they do. The parser, --help and the tests that
// hold the manual page and the shell completion to the program all read it,
// so an option exists in all of them or in none.
#pragma once

#include <string_view>
#include <vector>

#include "headless/cli_text.h"

namespace orvane::headless {

enum class Command { Run, Login, SetKey, Stats, Log, Plan, Version, Help };

struct OptionSpec {
  const char* name;   // "--config"
  const char* value;  // the value's placeholder ("PATH"); nullptr: a flag
  Msg help;          // one line for --help
};

struct CommandSpec {
  Command command;
  const char* name;      // "" for running the relay (no command word)
  const char* synopsis;  // the usage line after "orvane-relay [name]"
  Msg summary;           // one line for the command list
  Msg about;             // a few sentences for COMMAND --help
  std::vector<OptionSpec> options;
};

// Run, Login, SetKey, Stats, Log, Plan, in the order --help lists them.
const std::vector<CommandSpec>& commandSpecs();
const CommandSpec& commandSpec(Command command);
// The command named `word`; nullptr when there is none (the relay itself has
// no word).
const CommandSpec* findCommand(std::string_view word);

// --help, -h and --version: taken anywhere before a command's own options.
const std::vector<OptionSpec>& programOptions();

}  // namespace orvane::headless
