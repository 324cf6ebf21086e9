// The controller behind the window: answers the page's calls through the one
// lending runner (which owns the relay agent), and decides what closing the
// window does.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "common/result.h"
#include "app/account_client.h"
#include "app/ledger_view.h"
#include "app/desktop.h"
#include "app/shell_context.h"
#include "ledger/ledger.h"
#include "ledger/store.h"
#include "lending/plan_file.h"
#include "lending/runner.h"
#include "lending/zone.h"
#include "orvane/settings.h"

namespace orvane::app {

// What the wizard needs at load.
struct Step0Info {
  bool Configured = false;
  std::string Username;
  std::string Server;
  bool HasKey = false;
};

// The two fixed statuses of the controller.
agent::Status notStartedStatus();
agent::Status pausedStatus();

// Everything tests replace; the defaults are what ships.
struct AppOptions {
  agent::Options agent;
  // How long a stop waits for the agent's Run to return.
  std::chrono::milliseconds stopWait{3000};
  // Sign-in's default platform and the start-up migration of legacy servers.
  std::string defaultServer = settings::kDefaultServer;
  std::string legacyServerDomain = settings::kLegacyServerDomain;
  // Statistics limit; its defaultServer is taken from above.
  AccountOptions account;
  // The desktop's links, clipboard and login item, from the program that runs
  // the controller. None: links are dropped, the clipboard reads empty and no
  // login item is made.
  std::shared_ptr<Desktop> desktop;

  // The ledger and the plan file live in `dataDir` under their first names
  // (empty: beside the configuration, named after it). keepLedger false: no
  // ledger at all.
  std::string dataDir;
  bool keepLedger = true;
  ledger::LedgerOptions ledger;
  // The wall clock (UTC ms) and the machine's zone the plan defaults to.
  std::function<std::int64_t()> nowMs;
  std::optional<lending::Zone> machineZone;
  // How often the plan file and the clock are looked at.
  std::chrono::milliseconds planLook{1000};
};

class App {
 public:
  explicit App(AppOptions opts = {});
  // Stops a running agent and joins every agent thread. The ShellContext given
  // to startup must stay valid until then: a given-up agent may still publish.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shell hooks.
  void startup(ShellContext* ctx);
  // Also cancels every exchange with the platform still in flight (sign-in,
  // statistics, the console link), so the page calls waiting on one end soon.
  void shutdown();
  // The window-close decision: true keeps the application running (the window
  // is minimised), false lets the window close and the application end.
  bool beforeClose();

  // Page operations (through the call endpoint) and menu actions.
  Step0Info GetInfo();
  agent::Status GetStatus();
  Result<void> SaveKey(const std::string& key);
  Result<void> Pause();
  Result<void> Resume();
  Result<void> RestartAgent();
  void Quit();
  void ShowMainWindow();
  // Gives the user name as passed in.
  Result<std::string> Login(const std::string& username, const std::string& password);
  Result<AgentStats> GetStats();
  // The signed-in console link, for a face that opens it itself (a browser).
  Result<std::string> ConsoleLink();
  // The console link, opened through the desktop.
  Result<void> OpenConsole();
  std::string ReadClipboard();

  // Signed in with a provider key saved.
  bool IsConfigured();
  // Paused by the user: no agent runs until a start (SaveKey, Resume,
  // RestartAgent). The value the tray and the metrics read; the page reads
  // the paused status's wording. Any thread.
  bool IsPaused();

  // The seller's ledger and lending plan (page calls). SavePlan applies
  // `edit` over the plan file as it is then, when the file is still at
  // `version` (the one the page read; a save from an older plan is refused).
  Result<LedgerDay> GetLedger();
  // One earlier platform day ("YYYY-MM-DD"), the kept days as a series, and
  // the days `from` to `to` as CSV.
  Result<LedgerDay> GetLedgerDay(const std::string& day);
  Result<LedgerHistory> GetLedgerHistory();
  Result<std::string> GetLedgerCsv(const std::string& from, const std::string& to);
  lending::LendingView GetPlan();
  // The run as a whole (since start-up): requests received across pauses
  // and restarts, and when the current pause began.
  lending::RunFigures GetRun();
  Result<void> SavePlan(const std::optional<std::string>& version, const lending::PlanEdit& edit);
  // Looks at the plan and the clock now rather than at the next look. Any
  // thread but the runner's.
  void EvaluatePlan();
  // The provider refused the key for quota or rate. Any thread.
  void NoteRefusal(std::int64_t atMs);
  // The ledger, when one is open (after startup); for the metrics page.
  ledger::Ledger* OpenLedger() const;

 private:
  lending::Runner* runner() const { return runnerSeen_.load(); }
  Result<void> resumeWith(const char* message);
  void notifyHiddenOnce();
  // Publishes `s` through the shell (the page's "status" event, the tray).
  void emitStatus(const agent::Status& s);
  void onAutomatic(const lending::Decision& d, const std::string& detail);
  std::int64_t now() const;
  lending::RunnerOptions runnerOptions() const;
  // Runs `read` on the ledger's reading connection, opened on first use, and
  // answers its result.
  template <class Read>
  auto readLedger(Read read) -> decltype(read(std::declval<ledger::Store&>()));

  AppOptions opts_;
  std::shared_ptr<Desktop> desktop_;
  AccountClient account_;

  std::atomic<ShellContext*> ctx_{nullptr};
  std::atomic<bool> hideNoticePosted_{false};
  std::atomic<bool> ending_{false};

  // The one lending runner: made by startup, gone with the controller.
  std::mutex startMu_;
  std::unique_ptr<lending::Runner> runner_;
  std::atomic<lending::Runner*> runnerSeen_{nullptr};
  std::mutex readerMu_;  // the ledger's reading connection (page calls)
  std::unique_ptr<ledger::Store> reader_;
};

}  // namespace orvane::app
