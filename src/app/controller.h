// The controller behind the window: owns the relay agent (at most one at a
// time), answers the page's calls and decides what closing the window does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "common/result.h"
#include "app/account_client.h"
#include "app/desktop.h"
#include "app/shell_context.h"
#include "ledger/ledger.h"
#include "ledger/plan.h"
#include "ledger/plan_driver.h"
#include "ledger/said_status.h"
#include "ledger/store.h"
#include "orvane/settings.h"

namespace orvane::app {

// What the wizard needs at load.
struct Step0Info {
  bool Configured = false;
  std::string Username;
  std::string Server;
  bool HasKey = false;
};
std::string step0InfoJson(const Step0Info& info);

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

  // The ledger and the plan file live in `dataDir` (empty: beside the
  // configuration). keepLedger false: no ledger at all.
  std::string dataDir;
  bool keepLedger = true;
  ledger::LedgerOptions ledger;
  // The wall clock (UTC ms) and the local zone the plan reads.
  std::function<std::int64_t()> nowMs;
  ledger::ZoneOffset zone;
  // How often the plan is evaluated by itself.
  std::chrono::milliseconds planTick{std::chrono::seconds(20)};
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

  // The seller's ledger and lending plan (page calls). GetLedger and GetPlan
  // answer their JSON; SavePlan takes the plan as JSON text.
  Result<std::string> GetLedger();
  // One earlier platform day ("YYYY-MM-DD"), the kept days as a series, and
  // the days `from` to `to` as CSV.
  Result<std::string> GetLedgerDay(const std::string& day);
  Result<std::string> GetLedgerHistory();
  Result<std::string> GetLedgerCsv(const std::string& from, const std::string& to);
  std::string GetPlan();
  Result<void> SavePlan(const std::string& planText);
  // Applies the plan now: pauses or resumes the relay as it says, and says
  // newly dropped ledger records in the status. Also run by the plan's own
  // thread every planTick. Any thread but the agent's.
  void EvaluatePlan();
  // The provider refused the key for quota or rate (the ledger's writer
  // calls this); never waits on the relay. Any thread.
  void NoteRefusal(std::int64_t atMs);
  // The ledger, when one is open (after startup); for the metrics page.
  ledger::Ledger* OpenLedger() const { return ledgerSeen_.load(); }

 private:
  struct Runner;  // one agent's Run thread and its done signal

  // False, starting nothing, once the controller is ending.
  bool startAgent(const std::string& server, const std::string& token, const std::string& key,
                  const std::string& username);
  // Takes the current agent and stop function out together (under mu_).
  std::pair<std::shared_ptr<agent::Agent>, std::function<void()>> takeAgent();
  Result<void> resumeWith(const char* message);
  void notifyHiddenOnce();
  // Publishes `s` to the page ("status") and, typed, to the shell, with the
  // ledger's dropped records said in its detail.
  void emitStatus(const agent::Status& s);
  // Says the last status again when more records were dropped since.
  void sayDropsIfNew();
  agent::Status currentStatus();
  void reapFinished();
  std::int64_t now() const;
  void openLedgerAndPlan();
  void planLoop();
  void stopPlanThread();
  // With planMu_ held.
  void applyDecision(const ledger::PlanDecision& d);
  ledger::PlanDecision decideNow();
  void rememberManual(bool lend);
  std::int64_t todayTokens(std::int64_t nowMs);
  // Runs `read` on the ledger's reading connection, opened on first use.
  Result<std::string> readLedger(const std::function<Result<std::string>(ledger::Store&)>& read);

  AppOptions opts_;
  std::shared_ptr<Desktop> desktop_;
  AccountClient account_;

  std::atomic<ShellContext*> ctx_{nullptr};
  std::mutex opMu_;  // serialises start, stop, pause and quit
  std::mutex mu_;    // guards ag_, stopAgent_ and paused_ (never held while stopping)
  std::shared_ptr<agent::Agent> ag_;
  std::function<void()> stopAgent_;
  bool paused_ = false;
  std::atomic<bool> hideNoticePosted_{false};

  std::mutex runnersMu_;
  std::vector<std::shared_ptr<Runner>> runners_;

  // The ledger and the plan. Lock order: planMu_, then opMu_, then mu_.
  std::unique_ptr<ledger::Ledger> ledger_;  // set once, in startup
  std::atomic<ledger::Ledger*> ledgerSeen_{nullptr};
  std::string planPath_;
  std::mutex readerMu_;  // the ledger's reading connection (page calls, the plan)
  std::unique_ptr<ledger::Store> reader_;
  std::mutex planMu_;
  ledger::PlanSettings planSettings_;
  // Made once at startup, before the ledger whose writer reports refusals to it.
  std::unique_ptr<ledger::PlanDriver> plan_;
  bool autoPaused_ = false;          // under mu_: the plan paused the relay
  agent::Status autoStatus_;         // under mu_: what the page sees meanwhile
  bool ending_ = false;              // under planMu_: shutdown began, nothing starts
  std::mutex tickMu_;
  std::condition_variable tickCv_;
  bool tickStop_ = false;
  bool tickWake_ = false;
  std::thread planThread_;
  ledger::SaidStatus said_;  // the last status published
};

}  // namespace orvane::app
