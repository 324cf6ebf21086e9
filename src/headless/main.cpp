// orvane-relay: the relay without a desktop, for servers and NAS boxes.
//
//   orvane-relay            runs the relay from the configuration file and
//                           prints every status change as one line of JSON on
//                           stdout; logs go to stderr (exit codes: relay_run.h)
//   orvane-relay login      signs in, as the app's wizard does
//   orvane-relay set-key    saves the provider key, as the wizard's key step
//   orvane-relay stats      this account's figures
//   orvane-relay log        the requests this machine relayed (its own ledger)
//   orvane-relay plan       the lending plan: hours, daily cap, quota guard
//
// --help and COMMAND --help say what each command and option does. An unknown
// command or option prints the usage on stderr and exits 2.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/config.h"
#include "common/fd_limit.h"
#include "headless/cli.h"
#include "headless/cli_help.h"
#include "headless/cli_text.h"
#include "headless/commands.h"
#include "headless/log_command.h"
#include "headless/plan_command.h"
#include "headless/relay_run.h"

namespace {

using orvane::headless::Msg;
using orvane::headless::say;

int usageError(const std::string& why) {
  std::fprintf(stderr, "orvane-relay: %s\n%s", why.c_str(), orvane::headless::usage().c_str());
  return 2;
}

// --ui and --metrics: loopback unless --allow-remote says otherwise.
bool listenAt(const std::string& what, const std::string& text, bool allowRemote,
              std::optional<orvane::headless::ListenAddress>& out) {
  auto at = orvane::headless::parseListenAddress(text);
  if (!at) {
    usageError(what + ": " + at.error());
    return false;
  }
  if (!at->loopback && !allowRemote) {
    usageError(say(Msg::ErrRemote, {what, at->ip}));
    return false;
  }
  if (!at->loopback) {
    std::fprintf(stderr, "orvane-relay: %s\n",
                 say(Msg::WarnRemote, {what, at->hostPort(), std::to_string(at->port)}).c_str());
  }
  out = *at;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane::headless;
  auto parsed = parseCli(argc, argv);
  if (!parsed) return usageError(parsed.error());
  const Cli& cli = *parsed;
  if (cli.config) orvane::app::setConfigPath(*cli.config);

  CommandIo io;
  switch (cli.command) {
    case Command::Help:
      std::fputs((cli.helpFor ? commandHelp(*cli.helpFor) : helpText()).c_str(), stdout);
      return 0;
    case Command::Version:
      std::fputs(versionText().c_str(), stdout);
      return 0;
    case Command::Login:
      return runLogin(io, cli.server);
    case Command::SetKey:
      return runSetKey(io);
    case Command::Stats:
      return runStats(io, cli.json);
    case Command::Log:
      return runLog(io, cli.rest);
    case Command::Plan:
      return runPlan(io, cli.rest);
    case Command::Run:
      break;
  }

  orvane::raiseFileLimit();
  RunOptions opts;
  if (cli.ui && !listenAt("--ui", *cli.ui, cli.allowRemote, opts.ui)) return 2;
  if (cli.metrics && !listenAt("--metrics", *cli.metrics, cli.allowRemote, opts.metrics)) return 2;
  opts.onPause = cli.onPause;
  opts.onPauseArgs = cli.onPauseArgs;
  return runRelay(std::move(opts));
}
