/*
 * Starts and stops an agent as the lending plan decides. Run() loops on its own thread: each step
 * rereads the plan file if it changed, asks the driver, then pauses or resumes, and sleeps until a
 * tick, Wake(), Stop() or the agent's own end. mu_ guards the flags and the agent handle shared
 * with other threads; printMu_ keeps status lines whole.
 */
#include "headless/plain_plan.h"

#include <cstdio>

#include "ledger/plan_file.h"

namespace orvane::headless {

PlainRelay::PlainRelay(agent::Config cfg, std::function<void(std::string)> print, agent::Options agentOpts,
                       PlainPlanOptions plan)
    : cfg_(std::move(cfg)), print_(std::move(print)), agentOpts_(std::move(agentOpts)), planOpts_(std::move(plan)) {
  // Loads the settings that Run() hands to the driver it makes.
  onPlanFile();
}

PlainRelay::~PlainRelay() {
  Stop();
  stopAgent();
}

ledger::LedgerOptions PlainRelay::ledgerOptions() {
  ledger::LedgerOptions o;
  // Refusals come from requests, so after Run has made the driver.
  o.onRefusal = [this](std::int64_t atMs) {
    if (!driver_) return;
    driver_->refused(atMs);
    Wake();
  };
  return o;
}

void PlainRelay::useLedger(ledger::Ledger* l) {
  ledger_ = l;
  if (!l) return;
  agentOpts_.observer = l->observer();
}

void PlainRelay::Run() {
  driver_ = std::make_unique<ledger::PlanDriver>(settings_, ledger::ledgerDayTokens(ledger_ ? ledger_->path() : ""),
                                                 planOpts_.now, planOpts_.zone);
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_ && !agentEnded_) {
    // onStep() may start or stop the agent, and both take mu_ themselves, so holding it here would
    // deadlock.
    lock.unlock();
    onStep();
    lock.lock();
    cv_.wait_for(lock, planOpts_.tick, [this] { return stop_ || wake_ || agentEnded_; });
    wake_ = false;
  }
  lock.unlock();
  stopAgent();
}

void PlainRelay::Stop() {
  std::shared_ptr<agent::Agent> ag;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    ag = agent_;
  }
  cv_.notify_all();
  // Ends the agent's run at once; Run joins it.
  if (ag) ag->Stop();
}

void PlainRelay::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

agent::Status PlainRelay::Status() const {
  std::shared_ptr<agent::Agent> ag;
  bool paused;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ag = agent_;
    // A thread handle that is not joinable means no agent is running, before the first start as
    // well as during a pause.
    paused = pausing_ || !agentThread_.joinable();
  }
  if (ag && !paused) return ag->Status();
  agent::Status s = ag ? ag->Status() : agent::Status{};
  s.Online = false;
  return s;
}

// The constructor's thread, then Run's: the plan as its file now says.
void PlainRelay::onPlanFile() {
  if (planOpts_.planPath.empty()) return;
  std::error_code ec;
  auto t = std::filesystem::last_write_time(planOpts_.planPath, ec);
  if (ec) t = {};
  // A missing file counts as time zero, so a relay that starts without one keeps the default
  // settings.
  if (t == planTime_ && (driver_ || t == std::filesystem::file_time_type{})) return;
  planTime_ = t;
  auto loaded = ledger::loadPlan(planOpts_.planPath);
  if (!loaded) {
    std::fprintf(stderr, "orvane-relay: plan: %s; lending at any hour\n", loaded.error().c_str());
    loaded = ledger::PlanSettings{};
  }
  // Rewriting the file with equal settings must not reset the driver.
  if (*loaded == settings_ && driver_) return;
  settings_ = *loaded;
  if (driver_) driver_->reset(settings_);
}

// Run's thread.
void PlainRelay::onStep() {
  onPlanFile();
  ledger::PlanDecision d = driver_->decide();
  if (!d.lend) {
    // A changed reason during a pause prints a new status line, but onPause() notes the pause in
    // the ledger once.
    if (!autoPaused_ || shownPause_ != d.detail) onPause(d);
  } else if (!running_) {
    onResume();
  }
  showDropsIfNew();
}

void PlainRelay::onPause(const ledger::PlanDecision& d) {
  const bool first = !autoPaused_;
  stopAgent();
  running_ = false;
  autoPaused_ = true;
  shownPause_ = d.detail;
  agent::Status s;
  s.Detail = d.detail;
  show(s);
  if (first && ledger_) ledger_->note({driver_->now(), "paused", d.detail});
}

void PlainRelay::onResume() {
  const bool wasAuto = autoPaused_;
  autoPaused_ = false;
  shownPause_.clear();
  startAgent();
  running_ = true;
  if (wasAuto && ledger_) ledger_->note({driver_->now(), "resumed", ledger::kResumedDetail});
}

void PlainRelay::startAgent() {
  auto ag = agent::Agent::New(cfg_, [this](const agent::Status& s) { show(s); }, agentOpts_);
  std::lock_guard<std::mutex> lock(mu_);
  // Checked under the lock Stop() uses: either this sees stop_, or Stop() finds agent_ set.
  if (stop_) return;
  agent_ = ag;
  agentThread_ = std::thread([this, ag] {
    ag->Run();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // An agent stopped for a pause must not end Run()'s loop.
      if (!pausing_) agentEnded_ = true;
    }
    cv_.notify_all();
  });
}

void PlainRelay::stopAgent() {
  std::shared_ptr<agent::Agent> ag;
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!agentThread_.joinable()) return;
    pausing_ = !stop_;
    ag = agent_;
    // The handle is moved out and joined without the lock, because the agent's thread takes mu_
    // before it ends.
    t = std::move(agentThread_);
  }
  ag->Stop();
  t.join();
  std::lock_guard<std::mutex> lock(mu_);
  pausing_ = false;
}

void PlainRelay::show(const agent::Status& s) {
  std::lock_guard<std::mutex> lock(printMu_);
  print_(agent::statusJson(said_.say(s, ledger_)));
}

void PlainRelay::showDropsIfNew() {
  if (auto again = said_.dropsSince(ledger_)) show(*again);
}

}  // namespace orvane::headless
