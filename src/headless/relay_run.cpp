#include "headless/relay_run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/config.h"
#include "app/controller.h"
#include "common/redact.h"
#include "headless/cli_text.h"
#include "headless/headless_shell.h"
#include "headless/http_server.h"
#include "headless/ledger_files.h"
#include "headless/lower_words.h"
#include "headless/metrics_server.h"
#include "headless/pause_hook.h"
#include "headless/relay_voice.h"
#include "headless/safe_text.h"
#include "headless/service_notify.h"
#include "headless/ui_server.h"
#include "ledger/metrics_lines.h"
#include "lending/runner.h"
#include "orvane/settings.h"
#include "page/replies.h"

namespace orvane::headless {
namespace {

// A reader's message may quote what it last read of the file; the file holds
// secrets, so that part never reaches the log.
std::string redact(std::string text, const app::Config& partial) {
  if (auto at = text.find("; last read:"); at != std::string::npos) text.erase(at);
  return orvane::redact(std::move(text), {partial.AgentToken, partial.OfficialKey});
}

// A status line for programs, on stdout.
void printStatusLine(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// One line for a person, on stderr.
void tell(const std::string& line) {
  std::fprintf(stderr, "orvane-relay: %s\n", line.c_str());
  std::fflush(stderr);
}

// The relay's state as a person reads it: on stderr and as the service
// manager's status.
void sayState(const std::string& line) {
  notifyService(serviceStatus(line));
  tell(line);
}

// The ledger's notes about its file, in the run's language.
void sayLedgerNote(const ledger::Note& n) {
  tell(say(Msg::RelayLedger, {ledger::sayNote(n, noteWords(cliLanguage()))}));
}

// The records the ledger could not keep so far.
std::uint64_t dropped(const ledger::Ledger* l) { return l ? l->counters().dropped.load() : 0; }

// Where pauses and resumes go: the hook, when there is one.
std::function<void(PauseEvent)> eventsTo(PauseHook* hook) {
  if (!hook) return nullptr;
  return [hook](PauseEvent e) { hook->fire(std::move(e)); };
}

// The paused state's words and reason when `r` is paused; empty while lending.
std::pair<std::string, std::string> pauseOf(const lending::Runner* r) {
  if (!r || !r->paused()) return {};
  return pauseOf(cliLanguage(), r->view());
}

// Signals are taken by sigwait on the main thread; every thread started after
// this inherits the mask. SIGUSR1 wakes the main thread from inside.
sigset_t blockSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// `ledger` gives the ledger in use when the page is asked (null: none).
std::unique_ptr<HttpServer> serveMetrics(const ListenAddress& at, const std::shared_ptr<agent::Metrics>& metrics,
                                         std::function<const ledger::Ledger*()> ledger,
                                         std::function<bool()> paused = nullptr) {
  auto more = [ledger = std::move(ledger)](std::string& body) {
    if (const ledger::Ledger* l = ledger()) ledger::appendMetrics(body, l->counters());
  };
  auto server = startMetrics(at, metrics, std::move(paused), std::move(more));
  if (!server) {
    tell(say(Msg::RelayMetricsFailed, {listenFailureText(cliLanguage(), server.error())}));
    return nullptr;
  }
  tell(say(Msg::RelayMetricsAt,
           {"http://" + ListenAddress{at.ip, (*server)->port(), at.loopback, at.v6}.hostPort() + "/metrics"}));
  return std::move(*server);
}

// The relay on its own, as a service runs it: the configuration must be
// complete, and a rejected token ends the program.
int runPlain(RunOptions& opts, std::shared_ptr<agent::Metrics> metrics, PauseHook* hook) {
  const std::string path = app::configPath();
  app::migrateLegacyServerFile(settings::kLegacyServerDomain, settings::kDefaultServer);
  // No file at all is a relay not set up yet, said as what to do.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    tell(say(Msg::RelayNotSetUp, {path}));
    return kExitConfig;
  }
  auto load = app::LoadConfig();
  if (!load) {
    tell(say(Msg::RelayConfigUnreadable, {path, redact(load.error(), app::LoadConfigAsRead())}));
    return kExitConfig;
  }
  const app::Config& cfg = *load;
  std::vector<const char*> missing;
  if (cfg.Server.empty()) missing.push_back("\"server\"");
  if (cfg.AgentToken.empty()) missing.push_back("\"agent_token\"");
  if (cfg.OfficialKey.empty()) missing.push_back("\"official_key\"");
  if (!missing.empty()) {
    std::string names;
    for (const char* m : missing) names += (names.empty() ? "" : ", ") + std::string(m);
    tell(say(Msg::RelayConfigMissing, {path, names}));
    return kExitConfig;
  }
  tell(say(Msg::RelayStarting, {path, terminalText(cfg.Server)}));

  // Before the runner starts the ledger's writer and the agents, which must
  // inherit the mask.
  sigset_t signals = blockSignals();
  std::atomic<bool> ended{false};
  lending::RunnerOptions ro;
  ro.agent = opts.agent;
  ro.stopWait = opts.stopWait;
  ro.planPath = planPath();
  ro.ledgerPath = ledgerPath();
  ro.ledger.log = sayLedgerNote;
  // Set once the runner exists, before it starts: its statuses ask it
  // whether and why it is paused.
  std::atomic<const lending::Runner*> seen{nullptr};
  RelayVoice voice(cliLanguage(), sayState, eventsTo(hook));
  lending::RunnerHooks hooks;
  hooks.config = [c = agent::Config{cfg.Server, cfg.AgentToken, cfg.OfficialKey}](bool) { return std::optional(c); };
  hooks.status = [&seen, &voice](const agent::Status& s) {
    printStatusLine(page::statusJson(s));
    const lending::Runner* r = seen.load();
    auto [pause, reason] = pauseOf(r);
    voice.said(s, pause, reason, dropped(r ? r->ledger() : nullptr));
  };
  hooks.automatic = [&voice](const lending::Decision& d, const std::string&) {
    if (d.lend) voice.resumed();
  };
  // The platform rejected the token: the program ends with its own code.
  hooks.ended = [&ended] {
    ended = true;
    kill(getpid(), SIGUSR1);
  };
  auto runner = std::make_unique<lending::Runner>(std::move(ro), std::move(hooks));
  seen = runner.get();

  std::unique_ptr<HttpServer> metricsServer;
  if (opts.metrics) {
    metricsServer = serveMetrics(
        *opts.metrics, metrics, [r = runner.get()] { return r->ledger(); }, [r = runner.get()] { return r->paused(); });
    if (!metricsServer) return kExitConfig;
  }
  runner->start();
  notifyService("READY=1");

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    if (ended) break;
  }
  // Stop closes the connection on the agent's own loop and Run returns right
  // after; only a status line stuck on a full stdout holds it longer.
  const bool rejected = ended && runner->status().TokenInvalid;
  runner->stop();
  if (metricsServer) metricsServer->stop(std::chrono::milliseconds::max());
  runner.reset();
  return rejected ? kExitTokenRejected : 0;
}

// The relay behind the controller, with the dashboard in a browser: a fresh
// install signs in and saves its key there, and 退出 ends the program.
int runWithUi(RunOptions& opts, std::shared_ptr<agent::Metrics> metrics, PauseHook* hook) {
  sigset_t signals = blockSignals();
  std::atomic<bool> quit{false};
  // Set once the controller exists; a paused status asks it for the plan's
  // state, to say why.
  std::atomic<app::App*> seen{nullptr};
  RelayVoice voice(cliLanguage(), sayState, eventsTo(hook));
  HeadlessShell shell(printStatusLine, [&quit] {
    quit = true;
    kill(getpid(), SIGUSR1);
  });
  shell.onState([&seen, &voice](const agent::Status& s, bool paused) {
    app::App* a = seen.load();
    std::pair<std::string, std::string> pause;
    if (paused && a) pause = pauseOf(cliLanguage(), a->GetPlan());
    voice.said(s, pause.first, pause.second, dropped(a ? a->OpenLedger() : nullptr));
  });
  shell.onResumed([&voice] { voice.resumed(); });

  app::AppOptions appOpts;
  appOpts.agent = opts.agent;
  appOpts.stopWait = opts.stopWait;
  appOpts.ledger.log = sayLedgerNote;
  auto app = std::make_unique<app::App>(browserAppOptions(appOpts));
  seen = app.get();

  std::unique_ptr<HttpServer> metricsServer;
  if (opts.metrics) {
    // The controller opens its ledger at start-up, below.
    metricsServer = serveMetrics(
        *opts.metrics, metrics, [a = app.get()] { return a->OpenLedger(); }, [&shell] { return shell.paused(); });
    if (!metricsServer) return kExitConfig;
  }
  UiGateOptions gate;
  gate.address = *opts.ui;
  auto started = UiServer::start(*app, gate, HttpServerOptions{});
  if (!started) {
    tell(say(Msg::RelayDashboardFailed, {listenFailureText(cliLanguage(), started.error())}));
    return kExitConfig;
  }
  std::unique_ptr<UiServer> ui = std::move(*started);
  app->startup(&shell);
  notifyService("READY=1");
  tell(say(Msg::RelayDashboardAt, {ui->url()}));

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGUSR1 || quit) break;
  }

  // The controller's shut-down first: it cancels every exchange with the
  // platform, so a page call waiting on a sign-in ends and the wait below
  // always does. A relay that a late call starts is stopped with the controller.
  app->shutdown();
  if (!ui->stop(opts.callsWait)) {
    tell(text(Msg::RelayCallsRunning));
    ui->stop(std::chrono::milliseconds::max());
  }
  if (metricsServer) metricsServer->stop(std::chrono::milliseconds::max());
  app.reset();
  return 0;
}

}  // namespace

int runRelay(RunOptions opts) {
  // Before anything runs: a hook that cannot run is said now, not at the
  // first pause. It outlives the runner that fires it.
  std::unique_ptr<PauseHook> hook;
  if (opts.onPause) {
    PauseHookOptions ho;
    ho.program = *opts.onPause;
    ho.args = opts.onPauseArgs;
    ho.configPath = app::configPath();
    ho.lang = cliLanguage();
    ho.log = tell;
    auto started = PauseHook::start(std::move(ho));
    if (!started) {
      tell(started.error());
      return kExitConfig;
    }
    hook = std::move(*started);
  }
  auto metrics = std::make_shared<agent::Metrics>();
  if (opts.metrics) opts.agent.metrics = metrics;
  return opts.ui ? runWithUi(opts, metrics, hook.get()) : runPlain(opts, metrics, hook.get());
}

}  // namespace orvane::headless
