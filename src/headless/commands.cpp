/*
 * Runs the sign-in, key and statistics commands: each reads what it needs through CommandIo, calls
 * the app layer and turns the outcome into text and an exit status. The configuration path is
 * state of the whole process, and signing in to a different server points it at a scratch file for
 * a while, so nothing else may use the configuration during that time.
 */
#include "headless/commands.h"

#include <unistd.h>

#include "app/config.h"
#include "app/controller.h"
#include "app/text_trim.h"
#include "headless/cli_text.h"
#include "headless/figures.h"
#include "headless/safe_text.h"
#include "page/replies.h"

namespace orvane::headless {
namespace {

constexpr std::size_t kMaxKeyInput = 1 << 20;

int failWith(CommandIo& io, const std::string& message) {
  std::fprintf(io.err, "%s\n", message.c_str());
  return 1;
}

// Signs in with a server other than the saved one without touching the
// configuration unless sign-in succeeds: the exchange runs against a copy
// that names `server`, and the copy's result is saved over the real file.
Result<std::string> loginElsewhere(const std::string& username, const std::string& password,
                                   const std::string& server, const app::Config& current) {
  const std::string real = app::configPath();
  // Next to the real file, with the process id in its name so that two sign-ins running at once
  // don't share a scratch file.
  const std::string scratch = real + ".login-" + std::to_string(getpid());
  app::Config staged = current;
  staged.Server = server;
  app::setConfigPath(scratch);
  // Set up before the first write, so every return below, failed or not, removes the scratch file
  // and puts the real path back.
  struct Restore {
    std::string real, scratch;
    ~Restore() {
      unlink(scratch.c_str());
      app::setConfigPath(real);
    }
  } restore{real, scratch};
  if (auto saved = app::SaveConfig(staged); !saved) return fail(saved.error());
  auto name = app::App().Login(username, password);
  if (!name) return name;
  // The path still names the scratch file, so this reads what the sign-in left there.
  auto result = app::LoadConfig();
  if (!result) return fail(result.error());
  // This must come before the save; otherwise the result would go into the scratch file, which is
  // deleted on return.
  app::setConfigPath(real);
  if (auto saved = app::SaveConfig(*result); !saved) return fail(saved.error());
  return name;
}

}  // namespace

int runLogin(CommandIo& io, const std::optional<std::string>& server) {
  auto user = io.input.line(text(Msg::PromptUser), true);
  if (!user) return failWith(io, text(Msg::ErrNoUser));
  auto password = io.input.line(text(Msg::PromptPassword), false);
  if (!password) return failWith(io, text(Msg::ErrNoPassword));
  // As the page does: the user name trimmed, the password exactly as typed.
  std::string username = app::trimUnicodeSpace(*user);

  const app::Config before = app::LoadConfigAsRead();
  auto signIn = [&]() -> Result<std::string> {
    if (!server) return app::App().Login(username, *password);
    // With no server saved, or the same one, nothing needs protecting: the sign-in works on the
    // real configuration, with `server` as the default. Only a different saved server takes the
    // way through a copy.
    if (before.Server.empty() || before.Server == *server) {
      app::AppOptions opts;
      opts.defaultServer = *server;
      return app::App(opts).Login(username, *password);
    }
    return loginElsewhere(username, *password, *server, before);
  };
  auto result = signIn();
  if (!result) return failWith(io, result.error());

  // Read again, because `before` holds the state from before the sign-in.
  auto now = app::LoadConfigAsRead();
  std::fputs(say(Msg::LoginDone, {terminalText(*result), terminalText(now.Server), app::configPath()}).c_str(), io.out);
  std::fputs(text(now.OfficialKey.empty() ? Msg::LoginNext : Msg::LoginRestart), io.out);
  return 0;
}

int runSetKey(CommandIo& io) {
  std::string raw;
  if (io.input.interactive()) {
    auto line = io.input.line(text(Msg::PromptKey), false);
    // When no line was read, `raw` stays empty and storeProviderKey() is left to judge it.
    if (line) raw = *line;
  } else {
    raw = io.input.rest(kMaxKeyInput);
  }
  if (auto saved = app::storeProviderKey(raw); !saved) return failWith(io, saved.error());
  std::fputs(say(Msg::KeySaved, {app::configPath()}).c_str(), io.out);
  return 0;
}

int runStats(CommandIo& io, bool json) {
  auto stats = app::App().GetStats();
  if (!stats) return failWith(io, stats.error());
  if (json) {
    std::string shown = page::statsJson(*stats) + "\n";
    std::fwrite(shown.data(), 1, shown.size(), io.out);
    return 0;
  }
  auto cfg = app::LoadConfigAsRead();
  std::string head = cfg.Username.empty() ? cfg.Server : cfg.Username + " · " + cfg.Server;
  std::string shown = head + "\n\n" + statsTable(*stats, beijingToday(), cliLanguage());
  std::fwrite(shown.data(), 1, shown.size(), io.out);
  return 0;
}

}  // namespace orvane::headless
