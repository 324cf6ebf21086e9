// The one lending runner, whichever face runs the relay (the window, the
// browser dashboard, the plain service): it owns the agent and its Run
// thread, the ledger, the plan (and its file), today's counts and the quota
// guard, and it alone pauses and resumes the relay.
//
// Threads:
//   - the runner's loop (started by start(), joined by stop()): the only one
//     that starts or stops an agent, reads the plan file and applies the
//     rules (rules.h). It counts each finished request as it arrives, so a
//     cap is seen as the answer that crosses it ends.
//   - one Run thread per agent, owned here; a stop waits `stopWait` for it
//     and joins a given-up one when the runner goes.
//   - the relay's thread hands finished requests over (Intake) and never
//     waits on the runner.
// Every public method may be called from any thread but the hooks' own
// calls; the ones that change something run on the loop and return once it
// has been applied.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "common/result.h"
#include "ledger/ledger.h"
#include "lending/intake.h"
#include "lending/plan_file.h"
#include "lending/rules.h"
#include "lending/said_status.h"
#include "lending/zone.h"

namespace orvane::lending {

struct RunnerOptions {
  agent::Options agent;  // its observer is the runner's own
  // How long a stop waits for the agent's Run to return.
  std::chrono::milliseconds stopWait{3000};
  // The plan file and the clock are looked at this often.
  std::chrono::milliseconds look{1000};
  // An automatic pause waits at most this long for answers already
  // streaming; empty: the agent's request limit.
  std::optional<std::chrono::milliseconds> drainLimit;
  // Once the last answer of a wind-down has ended, the relay stays up this
  // long more, so its final frames reach the platform before the tunnel closes.
  std::chrono::milliseconds drainGrace{500};
  // The wall clock, UTC ms; empty: the machine's.
  std::function<std::int64_t()> now;
  Zone machineZone = Zone::machine();
  std::string planPath;    // empty: no file, the defaults
  std::string ledgerPath;  // empty: no ledger
  ledger::LedgerOptions ledger;
  // The status shown while no relay has run yet.
  agent::Status idle;
};

struct RunnerHooks {
  // The relay's configuration when one is to start; nullopt: not set up,
  // nothing starts. `sellerAsked`: the seller has started the relay
  // (restart()) in this run, which may ask for less than a start by itself.
  // On the loop.
  std::function<std::optional<agent::Config>(bool sellerAsked)> config;
  // Each status to show, the agent's or the pause's, one at a time; on the
  // loop or an agent's thread. Must not call back into the runner, but
  // for paused() and view(), which take no lock a caller of this holds.
  std::function<void(const agent::Status&)> status;
  // The plan paused (lend false) or resumed the relay by itself, with the
  // status's detail; on the loop.
  std::function<void(const Decision&, const std::string& detail)> automatic;
  // The agent ended by itself (the platform rejected the token); on the loop.
  std::function<void()> ended;
};

// The plan and its state as the page and the terminal show them.
struct LendingView {
  PlanSettings plan;
  std::string planVersion;
  std::optional<PlanProblem> planProblem;  // set: the file does not read (and nothing lends)
  Decision decision;
  std::string detail;     // the pause's wording; empty while lending
  DayCount count;         // today's, as counted now
  bool countWholeDay = false;  // false: counted since start-up only (no ledger to begin from)
  Zone zone;              // the plan's
  Zone machineZone;
  std::int64_t nowMs = 0;
  bool ledgerOpen = false;

  // The plan's problem in the page's words; empty when the plan reads.
  std::string planError() const { return planProblem ? sayProblem(*planProblem) : ""; }
};

// This run of the relay as a whole, whatever pauses and restarts it had.
struct RunFigures {
  std::int64_t startedMs = 0;                // when the runner started
  std::uint64_t handled = 0;                 // requests every agent of this run received
  std::optional<std::int64_t> pausedAtMs;    // when the current pause began; empty while lending
};

class Runner {
 public:
  Runner(RunnerOptions opts, RunnerHooks hooks);
  // stop(), then joins every agent thread, given-up ones too.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Opens the ledger, reads the plan and starts the loop, which starts the
  // relay when the plan lends. Once.
  void start();
  // Stops the relay at once and ends the loop; nothing starts after.
  void stop();

  // The seller's pause: the relay stops at once and stays stopped until
  // resume(). Fails when no relay runs and none is paused by the plan.
  Result<void> pause();
  // The seller's resume, a new key, a restart: the seller's pause ends and
  // control goes back to the plan; a running relay is replaced by a fresh
  // one with the configuration as it is now, if the plan lends now.
  Result<void> restart();
  // Looks at the plan file and the clock now rather than at the next look.
  void evaluate();
  // The provider refused the key for quota or rate at `atMs` (the runner
  // sees the relay's own answers itself).
  void noteRefusal(std::int64_t atMs);
  // Edits the plan file under its lock, from `baseVersion` when given (a
  // stale one is refused), and applies the result at once.
  Result<void> editPlan(const std::optional<std::string>& baseVersion, const PlanEdit& edit);

  agent::Status status() const;
  // Paused, by the seller or by the plan.
  bool paused() const;
  LendingView view() const;
  RunFigures figures() const;
  // The ledger, when one is open (after start); lives until the runner goes.
  ledger::Ledger* ledger() const { return ledgerSeen_.load(); }

 private:
  struct AgentRun;
  using Command = std::function<Result<void>()>;
  struct Pending {
    Command run;
    std::shared_ptr<std::optional<Result<void>>> result;
  };

  // Runs `c` on the loop and waits for it (inline when already there).
  Result<void> call(Command c);
  std::int64_t now() const;

  // The loop's own steps, top to bottom.
  void loop();
  void onStart();
  void onFinished(std::unique_ptr<ledger::Finished> f);
  void onPlanFile(bool force);
  void onStep();
  void onLend();
  void onAutoPause(const Decision& d, const std::string& detail);
  void onManualPause();
  void onAgentEnded();
  void startAgent();
  void stopAgent(bool quiet = true);
  void show(const agent::Status& s, const AgentRun* from);
  void showPause(const std::string& detail);
  Situation situation() const;

  RunnerOptions opts_;
  RunnerHooks hooks_;
  std::shared_ptr<Intake> intake_;
  std::unique_ptr<ledger::Ledger> ledger_;
  std::atomic<ledger::Ledger*> ledgerSeen_{nullptr};
  SaidStatus said_;

  // The loop's inbox.
  mutable std::mutex loopMu_;
  std::condition_variable wake_;
  std::deque<Pending> commands_;
  std::deque<std::unique_ptr<ledger::Finished>> finished_;
  bool stopping_ = false;
  bool started_ = false;
  bool agentDone_ = false;  // an agent's Run returned
  std::thread loop_;
  std::atomic<std::thread::id> loopId_{};  // set by the loop itself, read by callers

  // What the loop decided, for the getters; under stateMu_.
  mutable std::mutex stateMu_;
  PlanSettings plan_;
  std::string planVersion_;
  std::optional<PlanProblem> planProblem_;
  Zone zone_;
  DayCount count_;
  Decision decision_;
  std::string detail_;
  bool manualPause_ = false;
  std::shared_ptr<AgentRun> current_;
  agent::Status shown_;  // the last status shown
  std::int64_t startedMs_ = 0;
  std::uint64_t handledBefore_ = 0;        // by the agents of this run that were stopped
  std::shared_ptr<AgentRun> retiring_;     // stopped, its count not yet in handledBefore_
  std::optional<std::int64_t> pausedAtMs_;
  bool showingAgent_ = false;

  // The loop's alone.
  Guard guard_;
  bool draining_ = false;
  std::int64_t drainSinceMs_ = 0;
  std::optional<std::chrono::steady_clock::time_point> drainedAt_;  // the last answer ended
  bool autoPaused_ = false;
  bool endedByItself_ = false;
  bool sellerStarted_ = false;  // the seller started the relay (restart) at least once
  struct FileStamp {
    long long mtimeNs = -1, ctimeNs = -1, size = -1, ino = -1;
    bool operator==(const FileStamp&) const = default;
  } planStamp_;
  std::chrono::steady_clock::time_point nextLook_{};
  std::vector<std::shared_ptr<AgentRun>> givenUp_;

  // One status shown at a time; a late status of a stopped agent is not.
  std::mutex showMu_;
  const AgentRun* shownRun_ = nullptr;  // under showMu_: the agent whose statuses are shown; null: a pause's
};

}  // namespace orvane::lending
