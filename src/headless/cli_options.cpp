/*
 * Holds the command table and looks entries up by command or by the word typed. The tables are
 * function-local statics, built on the first call and kept until the process ends, so callers may
 * hold on to the references and pointers they get.
 */
#include "headless/cli_options.h"

namespace orvane::headless {
namespace {

// Shared by every command's option list. Its members are constants, so it is ready even if a
// static initializer elsewhere asks for the table.
const OptionSpec kConfig = {"--config", "PATH", Msg::OptConfig};

}  // namespace

const std::vector<CommandSpec>& commandSpecs() {
  using C = Command;
  // Run has to stay first, because commandSpec() falls back to the front entry. A newline in a
  // synopsis marks where the usage text goes on to an indented line.
  static const std::vector<CommandSpec> specs = {
      {C::Run, "",
       "[--config PATH] [--ui ADDRESS:PORT]\n[--metrics ADDRESS:PORT] [--allow-remote]\n"
       "[--on-pause-command PROGRAM [--on-pause-arg ARG]...]",
       Msg::RunSummary,
       Msg::RunAbout,
       {kConfig,
        {"--ui", "ADDRESS:PORT", Msg::OptUi},
        {"--metrics", "ADDRESS:PORT", Msg::OptMetrics},
        {"--allow-remote", nullptr, Msg::OptAllowRemote},
        {"--on-pause-command", "PROGRAM", Msg::OptOnPauseCommand},
        {"--on-pause-arg", "ARG", Msg::OptOnPauseArg}}},
      {C::Login, "login", "[--server URL] [--config PATH]", Msg::LoginSummary, Msg::LoginAbout,
       {{"--server", "URL", Msg::OptServer}, kConfig}},
      {C::SetKey, "set-key", "[--config PATH]", Msg::SetKeySummary, Msg::SetKeyAbout, {kConfig}},
      {C::Stats, "stats", "[--json] [--config PATH]", Msg::StatsSummary, Msg::StatsAbout,
       {{"--json", nullptr, Msg::OptStatsJson}, kConfig}},
      {C::Log, "log",
       "[--since YYYY-MM-DD] [--until YYYY-MM-DD] [--days N]\n"
       "[--limit N|all] [--wide | --json | --csv] [--summary]\n"
       "[--config PATH]",
       Msg::LogSummary, Msg::LogAbout,
       {{"--since", "YYYY-MM-DD", Msg::OptSince},
        {"--until", "YYYY-MM-DD", Msg::OptUntil},
        {"--days", "N", Msg::OptDays},
        {"--limit", "N|all", Msg::OptLimit},
        {"--wide", nullptr, Msg::OptWide},
        {"--summary", nullptr, Msg::OptSummary},
        {"--json", nullptr, Msg::OptLogJson},
        {"--csv", nullptr, Msg::OptLogCsv},
        kConfig}},
      {C::Plan, "plan",
       "[--hours HH:MM-HH:MM[,...]|off] [--zone NAME|machine]\n"
       "[--daily-tokens N|off] [--keep-days N] [--config PATH]\n"
       "[--quota-guard N/MINUTES[/COOLDOWN]|off]",
       Msg::PlanSummary, Msg::PlanAbout,
       {{"--hours", "HH:MM-HH:MM[,...]|off", Msg::OptHours},
        {"--zone", "NAME|machine", Msg::OptZone},
        {"--daily-tokens", "N|off", Msg::OptDailyTokens},
        {"--quota-guard", "N/MINUTES[/COOLDOWN]|off", Msg::OptQuotaGuard},
        {"--keep-days", "N", Msg::OptKeepDays},
        kConfig}},
  };
  return specs;
}

const CommandSpec& commandSpec(Command command) {
  for (const auto& c : commandSpecs()) {
    if (c.command == command) return c;
  }
  // Reached for Version and Help, which are commands without an entry; they get Run's.
  return commandSpecs().front();
}

const CommandSpec* findCommand(std::string_view word) {
  // Without this test an empty word would match Run, whose name is "".
  if (word.empty()) return nullptr;
  for (const auto& c : commandSpecs()) {
    if (word == c.name) return &c;
  }
  return nullptr;
}

const std::vector<OptionSpec>& programOptions() {
  static const std::vector<OptionSpec> specs = {
      {"--help", nullptr, Msg::OptHelp},
      {"-h", nullptr, Msg::OptH},
      {"--version", nullptr, Msg::OptVersion},
  };
  return specs;
}

}  // namespace orvane::headless
