// The plain relay (no dashboard, as a service runs it) following the lending
// plan: it steps back outside the lending hours, at the daily token cap and
// when the provider keeps refusing the key for quota, and comes back by
// itself. Each automatic pause or resume is a status line (its detail says
// "暂停" and when it resumes) and a ledger event; records the ledger could
// not keep are said in the status too.
//
// Same shape as the agent it wraps, so the program drives either alike:
// Run blocks until Stop, or until an agent ends by itself (a rejected token).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "ledger/ledger.h"
#include "ledger/plan_driver.h"
#include "ledger/said_status.h"

namespace orvane::headless {

struct PlainPlanOptions {
  std::string planPath;  // the plan's file; empty or missing: lend at any hour
  ledger::WallMs now = ledger::machineClock();
  ledger::ZoneOffset zone = ledger::machineZone();
  // How often the plan (and its file, edited by `orvane-relay plan`) is
  // looked at by itself, besides each refusal.
  std::chrono::milliseconds tick{std::chrono::seconds(20)};
};

class PlainRelay {
 public:
  // `print` takes each status line (no line feed); called on the agent's
  // thread or Run's, one at a time.
  PlainRelay(agent::Config cfg, std::function<void(std::string)> print, agent::Options agentOpts,
             PlainPlanOptions plan);
  ~PlainRelay();  // after Run has returned

  // For opening the ledger: its refusals reach the plan. The relay outlives
  // the ledger opened with them.
  ledger::LedgerOptions ledgerOptions();
  // The ledger in use (null: none); before Run, and it outlives Run.
  void useLedger(ledger::Ledger* l);

  // The caller's thread, once.
  void Run();
  // Any thread.
  void Stop();
  // Looks at the plan now rather than at the next tick. Any thread.
  void Wake();
  // The last agent's status; the pause's while paused. Any thread.
  agent::Status Status() const;

 private:
  void onPlanFile();
  void onStep();
  void onPause(const ledger::PlanDecision& d);
  void onResume();
  void startAgent();
  void stopAgent();
  void show(const agent::Status& s);
  void showDropsIfNew();

  agent::Config cfg_;
  std::function<void(std::string)> print_;
  agent::Options agentOpts_;
  PlainPlanOptions planOpts_;
  ledger::Ledger* ledger_ = nullptr;
  ledger::PlanSettings settings_;
  std::unique_ptr<ledger::PlanDriver> driver_;  // made by Run

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool wake_ = false;
  bool agentEnded_ = false;  // the agent ended by itself
  bool pausing_ = false;     // the agent is being stopped for a pause
  std::shared_ptr<agent::Agent> agent_;  // the running or last one
  std::thread agentThread_;

  // Run's thread only.
  std::filesystem::file_time_type planTime_{};
  bool running_ = false;
  bool autoPaused_ = false;
  std::string shownPause_;

  std::mutex printMu_;  // one line at a time
  ledger::SaidStatus said_;
};

}  // namespace orvane::headless
