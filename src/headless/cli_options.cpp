#include "headless/cli_options.h"

namespace orvane::headless {
namespace {

const OptionSpec kConfig = {"--config", "PATH",
                            "the configuration file (default ~/.tandemix/desktop.json); the plan and the ledger "
                            "live beside it"};

}  // namespace

const std::vector<CommandSpec>& commandSpecs() {
  using C = Command;
  static const std::vector<CommandSpec> specs = {
      {C::Run, "", "[--config PATH] [--ui ADDRESS:PORT]\n[--metrics ADDRESS:PORT] [--allow-remote]",
       "run the relay until stopped",
       "Runs the relay from the configuration file: one tunnel to the platform, buyers' requests replayed to the "
       "provider with this machine's key. Each status change is one line of JSON on stdout; logs go to stderr. "
       "SIGINT or SIGTERM stops it.",
       {kConfig,
        {"--ui", "ADDRESS:PORT",
         "also serve the dashboard over HTTP there; the address to open, with its token, goes to stderr"},
        {"--metrics", "ADDRESS:PORT", "also serve Prometheus metrics at /metrics there (no sign-in)"},
        {"--allow-remote", nullptr,
         "let --ui and --metrics listen on an address other machines reach (plain HTTP: prefer an SSH tunnel)"}}},
      {C::Login, "login", "[--server URL] [--config PATH]", "sign in to the platform and save the agent token",
       "Asks for the platform user name and password (on a terminal, or one line each from standard input) and "
       "saves the agent token in the configuration file.",
       {{"--server", "URL", "sign in to this platform; the file changes only when sign-in succeeds"}, kConfig}},
      {C::SetKey, "set-key", "[--config PATH]", "save the provider key, read without echo or from standard input",
       "Saves the provider key in the configuration file. On a terminal it asks for the key without echoing it; "
       "otherwise it reads the key from standard input. The key is never a command-line argument.",
       {kConfig}},
      {C::Stats, "stats", "[--json] [--config PATH]", "this account's figures from the platform",
       "Shows this account's figures as the platform reports them.",
       {{"--json", nullptr, "print them as one JSON object"}, kConfig}},
      {C::Log, "log", "[--since YYYY-MM-DD] [--json | --csv] [--config PATH]",
       "the requests this machine relayed, from its own ledger",
       "Shows the requests this machine relayed, from the ledger it keeps beside the configuration: today's by "
       "default. Days are the platform's (UTC+8).",
       {{"--since", "YYYY-MM-DD", "from this day on (the platform's day, UTC+8) instead of today"},
        {"--json", nullptr, "one JSON object per request, one per line"},
        {"--csv", nullptr, "CSV with a header line"},
        kConfig}},
      {C::Plan, "plan",
       "[--hours HH:MM-HH:MM[,...]|off] [--zone NAME|machine]\n"
       "[--daily-tokens N|off] [--quota-guard N/MINUTES[/COOLDOWN]|off]\n"
       "[--keep-days N] [--config PATH]",
       "show the lending plan, or change it: hours, daily cap, quota guard",
       "Shows the lending plan, or changes the parts given and shows the result. A relay already running "
       "applies the change within 2 seconds; a change to --keep-days when it next starts.",
       {{"--hours", "HH:MM-HH:MM[,...]|off", "lend only in these windows, in the plan's time zone (off: any hour)"},
        {"--zone", "NAME|machine", "the time zone of the hours, e.g. Asia/Shanghai (machine: this machine's zone)"},
        {"--daily-tokens", "N|off", "stop lending for the day after N tokens (the platform's day, UTC+8)"},
        {"--quota-guard", "N/MINUTES[/COOLDOWN]|off",
         "pause for COOLDOWN minutes (default 30) after N provider refusals within MINUTES"},
        {"--keep-days", "N", "days of requests the ledger keeps (default 90; 0: keep no ledger)"},
        kConfig}},
  };
  return specs;
}

const CommandSpec& commandSpec(Command command) {
  for (const auto& c : commandSpecs()) {
    if (c.command == command) return c;
  }
  return commandSpecs().front();
}

const CommandSpec* findCommand(std::string_view word) {
  if (word.empty()) return nullptr;
  for (const auto& c : commandSpecs()) {
    if (word == c.name) return &c;
  }
  return nullptr;
}

const std::vector<OptionSpec>& programOptions() {
  static const std::vector<OptionSpec> specs = {
      {"--help", nullptr, "this text; COMMAND --help for a command's own"},
      {"-h", nullptr, "the same as --help"},
      {"--version", nullptr, "print the version"},
  };
  return specs;
}

}  // namespace orvane::headless
