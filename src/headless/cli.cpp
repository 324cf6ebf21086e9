#include "headless/cli.h"

#include <string_view>
#include <vector>

namespace orvane::headless {
namespace {

struct OptionSpec {
  const char* name;
  bool takesValue;
  // Commands the option belongs to.
  std::vector<Command> commands;
};

const std::vector<OptionSpec>& optionSpecs() {
  using C = Command;
  static const std::vector<OptionSpec> specs = {
      {"--config", true, {C::Run, C::Login, C::SetKey, C::Stats, C::Log, C::Plan}},
      {"--server", true, {C::Login}},
      {"--json", false, {C::Stats}},
      {"--ui", true, {C::Run}},
      {"--metrics", true, {C::Run}},
      {"--allow-remote", false, {C::Run}},
  };
  return specs;
}

const char* commandName(Command c) {
  switch (c) {
    case Command::Login: return "login";
    case Command::SetKey: return "set-key";
    case Command::Stats: return "stats";
    case Command::Log: return "log";
    case Command::Plan: return "plan";
    default: return "the relay";
  }
}

}  // namespace

std::string usage() {
  return "usage: orvane-relay [--config PATH] [--ui ADDRESS:PORT] [--metrics ADDRESS:PORT] [--allow-remote]\n"
         "       orvane-relay login [--server URL] [--config PATH]\n"
         "       orvane-relay set-key [--config PATH]\n"
         "       orvane-relay stats [--json] [--config PATH]\n"
         "       orvane-relay log [--since YYYY-MM-DD] [--json | --csv] [--config PATH]\n"
         "       orvane-relay plan [--hours HH:MM-HH:MM[,...]|off] [--daily-tokens N|off]\n"
         "                         [--quota-guard N/MINUTES[/COOLDOWN]|off] [--keep-days N] [--config PATH]\n"
         "       orvane-relay --version | --help\n";
}

std::string versionText() { return std::string("orvane-relay ") + ORVANE_VERSION + "\n"; }

Result<Cli> parseCli(int argc, const char* const* argv) {
  Cli cli;
  std::vector<std::pair<const OptionSpec*, std::string>> given;
  bool haveCommand = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      cli.command = Command::Help;
      return cli;
    }
    if (arg == "--version") {
      cli.command = Command::Version;
      return cli;
    }
    if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      std::string_view name = arg;
      std::optional<std::string> value;
      if (auto eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = std::string(arg.substr(eq + 1));
      }
      const OptionSpec* spec = nullptr;
      for (const auto& s : optionSpecs()) {
        if (name == s.name) spec = &s;
      }
      if (!spec) {
        return fail("unknown option " + std::string(name));
      }
      if (spec->takesValue && !value) {
        if (i + 1 >= argc) {
          return fail(std::string(spec->name) + " needs a value");
        }
        value = argv[++i];
      }
      if (!spec->takesValue && value) {
        return fail(std::string(spec->name) + " takes no value");
      }
      given.emplace_back(spec, value.value_or(""));
      continue;
    }
    if (haveCommand) {
      return fail("unexpected argument " + std::string(arg));
    }
    if (arg == "login") {
      cli.command = Command::Login;
    } else if (arg == "set-key") {
      cli.command = Command::SetKey;
    } else if (arg == "stats") {
      cli.command = Command::Stats;
    } else if (arg == "log" || arg == "plan") {  // these read their own options
      cli.command = arg == "log" ? Command::Log : Command::Plan;
      cli.rest.assign(argv + i + 1, argv + argc);
      haveCommand = true;
      break;
    } else {
      return fail("unknown command " + std::string(arg));
    }
    haveCommand = true;
  }
  for (const auto& [spec, value] : given) {
    bool fits = false;
    for (Command c : spec->commands) fits = fits || c == cli.command;
    if (!fits) {
      return fail(std::string(spec->name) + " does not apply to " + commandName(cli.command));
    }
    std::string_view name = spec->name;
    if (spec->takesValue && value.empty()) {
      return fail(std::string(name) + " needs a value");
    }
    if (name == "--config") cli.config = value;
    if (name == "--server") cli.server = value;
    if (name == "--json") cli.json = true;
    if (name == "--ui") cli.ui = value;
    if (name == "--metrics") cli.metrics = value;
    if (name == "--allow-remote") cli.allowRemote = true;
  }
  return cli;
}

}  // namespace orvane::headless
