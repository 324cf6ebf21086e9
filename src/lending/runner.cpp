// The runner's loop and its steps. Past the usual length: the loop, the
// agent's life and the counting are one state machine, read top to bottom.
#include "lending/runner.h"

#include <sys/stat.h>

#include "ledger/answer_read.h"
#include "ledger/day.h"
#include "ledger/store.h"
#include "lending/wording.h"

namespace orvane::lending {
namespace {

constexpr const char* kStopped = "Orvane 正在退出";
constexpr const char* kResumedDetail = "恢复出租";

}  // namespace

// One agent and its Run thread; `done` is raised when Run returns.
struct Runner::AgentRun {
  std::shared_ptr<agent::Agent> agent;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool stopped = false;  // stopped by the runner, not ended by itself
};

Runner::Runner(RunnerOptions opts, RunnerHooks hooks) : opts_(std::move(opts)), hooks_(std::move(hooks)) {
  zone_ = opts_.machineZone;
  shown_ = opts_.idle;
  // The loop takes every finished request within a step; only a stop's
  // wait (stopWait at most) lets them gather, so the inbox needs no bound.
  intake_ = std::make_shared<Intake>(
      [this](std::unique_ptr<ledger::Finished> f) {
        {
          std::lock_guard<std::mutex> lock(loopMu_);
          finished_.push_back(std::move(f));
        }
        wake_.notify_one();
      },
      opts_.ledger.tap);
  opts_.agent.observer = intake_;
}

Runner::~Runner() {
  stop();
  for (auto& run : givenUp_) {
    if (run->thread.joinable()) run->thread.join();
  }
  // Its queue closes; records still on their way count as dropped.
  ledgerSeen_.store(nullptr);
  ledger_.reset();
}

std::int64_t Runner::now() const {
  if (opts_.now) return opts_.now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Runner::start() {
  {
    std::lock_guard<std::mutex> lock(loopMu_);
    if (started_ || stopping_) return;
    started_ = true;
  }
  onStart();
  loop_ = std::thread([this] { loop(); });
}

void Runner::stop() {
  {
    std::lock_guard<std::mutex> lock(loopMu_);
    if (stopping_) {
      if (!loop_.joinable() || std::this_thread::get_id() == loopId_.load()) return;
    }
    stopping_ = true;
  }
  wake_.notify_all();
  // The loop stops the agent on its way out; ending the tunnel here at once
  // means a stop never waits on a step in progress.
  std::shared_ptr<AgentRun> run;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    run = current_;
  }
  if (run) run->agent->Stop();
  if (loop_.joinable() && std::this_thread::get_id() != loopId_.load()) loop_.join();
}

Result<void> Runner::call(Command c) {
  if (std::this_thread::get_id() == loopId_.load()) return c();
  auto result = std::make_shared<std::optional<Result<void>>>();
  std::unique_lock<std::mutex> lock(loopMu_);
  if (stopping_ || !started_) return fail(kStopped);
  commands_.push_back({std::move(c), result});
  wake_.notify_all();
  wake_.wait(lock, [&] { return result->has_value(); });
  return **result;
}

// ---------------------------------------------------------------- the loop

// Before the loop's thread starts: the ledger, today's count, the plan.
void Runner::onStart() {
  const std::int64_t t = now();
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    startedMs_ = t;
    count_ = DayCount{ledger::platformDayStart(t), t, 0, 0, 0};
  }
  onPlanFile(true);
  int keepDays;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    keepDays = planProblem_ ? opts_.ledger.keepDays : plan_.keepDays;
  }
  if (opts_.ledgerPath.empty() || keepDays == 0) return;
  ledger::LedgerOptions lo = opts_.ledger;
  lo.keepDays = keepDays;
  auto opened = ledger::Ledger::open(opts_.ledgerPath, std::move(lo));
  if (!opened) {
    if (opts_.ledger.log) opts_.ledger.log({ledger::NoteKind::NoLedger, {opened.error()}});
    return;
  }
  ledger_ = std::move(*opened);
  ledgerSeen_.store(ledger_.get());
  // Today so far, from the ledger; without it the count starts now.
  auto reader = ledger::Store::openExisting(opts_.ledgerPath);
  if (!reader) return;
  const std::int64_t day = ledger::platformDayStart(t);
  auto totals = (*reader)->totals(day, day + ledger::kDayMs);
  if (!totals) return;
  std::lock_guard<std::mutex> lock(stateMu_);
  count_ = DayCount{day, day, totals->promptTokens + totals->completionTokens + totals->estimatedTokens,
                    totals->estimatedTokens, totals->estimatedTokens > 0 ? totals->unknownUsage : 0};
}

void Runner::loop() {
  loopId_.store(std::this_thread::get_id());
  nextLook_ = std::chrono::steady_clock::now();
  for (;;) {
    std::deque<Pending> commands;
    std::deque<std::unique_ptr<ledger::Finished>> finished;
    bool stopping, agentDone;
    {
      std::unique_lock<std::mutex> lock(loopMu_);
      wake_.wait_until(lock, nextLook_, [&] {
        return stopping_ || agentDone_ || !commands_.empty() || !finished_.empty();
      });
      commands.swap(commands_);
      finished.swap(finished_);
      stopping = stopping_;
      agentDone = std::exchange(agentDone_, false);
    }
    for (auto& f : finished) onFinished(std::move(f));
    if (stopping) {
      // The program is ending: the agent's own last words ("agent stopped") are said.
      stopAgent(false);
      std::lock_guard<std::mutex> lock(loopMu_);
      for (auto& c : commands) *c.result = Result<void>(fail(kStopped));
      for (auto& c : commands_) *c.result = Result<void>(fail(kStopped));
      commands_.clear();
      wake_.notify_all();
      return;
    }
    if (agentDone) onAgentEnded();
    std::vector<std::pair<Pending, Result<void>>> done;
    for (auto& c : commands) {
      Result<void> r = c.run();
      done.emplace_back(std::move(c), std::move(r));
    }
    const bool look = std::chrono::steady_clock::now() >= nextLook_;
    if (look) {
      onPlanFile(false);
      nextLook_ = std::chrono::steady_clock::now() + opts_.look;
    }
    onStep();
    if (auto again = said_.dropsSince(ledgerSeen_.load())) {
      std::lock_guard<std::mutex> lock(showMu_);
      if (hooks_.status) hooks_.status(said_.say(*again, ledgerSeen_.load()));
    }
    if (!done.empty()) {
      std::lock_guard<std::mutex> lock(loopMu_);
      for (auto& [c, r] : done) *c.result = std::move(r);
      wake_.notify_all();
    }
  }
}

// A finished request: its usage read off the answer's windows, counted
// toward today and the quota guard, then handed to the ledger.
void Runner::onFinished(std::unique_ptr<ledger::Finished> f) {
  ledger::Record& r = f->record;
  ledger::AnswerFacts facts = ledger::readAnswer(f->head, f->tail, f->gap, r.streamed);
  r.promptTokens = facts.promptTokens;
  r.completionTokens = facts.completionTokens;
  if (!f->requestModelKnown) r.model = facts.model;
  f->read = true;
  if (ledger::quotaRefusal(r.status, f->head)) lending::noteRefusal(plan_, guard_, r.startedMs);
  std::int64_t tokens = r.promptTokens.value_or(0) + r.completionTokens.value_or(0);
  bool estimated = false;
  const bool answered = r.status >= 200 && r.status < 300;
  if (!r.promptTokens && !r.completionTokens && answered && (r.requestBytes > 0 || r.streamed)) {
    tokens = estimateTokens(r.requestBytes, r.answerBytes);
    r.estimatedTokens = tokens;
    estimated = true;
  }
  if (tokens > 0) {
    std::lock_guard<std::mutex> lock(stateMu_);
    addTokens(count_, r.startedMs, tokens, estimated);
  }
  if (ledger_) ledger_->submit(std::move(f));
}

// The plan file, when it changed since it was last read (or `force`).
void Runner::onPlanFile(bool force) {
  if (opts_.planPath.empty()) return;
  struct stat st {};
  FileStamp stamp;
  if (::stat(opts_.planPath.c_str(), &st) == 0) {
    stamp = {static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
             static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
             static_cast<long long>(st.st_size), static_cast<long long>(st.st_ino)};
  }
  if (!force && stamp == planStamp_) return;
  planStamp_ = stamp;
  PlanRead read = readPlanAndVersion(opts_.planPath);
  std::lock_guard<std::mutex> lock(stateMu_);
  planVersion_ = read.version;
  if (!read.settings) {
    planProblem_ = read.settings.error();
    return;
  }
  planProblem_.reset();
  const PlanSettings& next = *read.settings;
  if (next.quotaRefusals != plan_.quotaRefusals || next.quotaMinutes != plan_.quotaMinutes) guard_.refusals.clear();
  // A guard switched off ends its cool-down; any other edit leaves it to end on time.
  if (next.quotaRefusals == 0) guard_.cooldownUntil.reset();
  plan_ = next;
  if (plan_.zone.empty()) {
    zone_ = opts_.machineZone;
  } else if (auto z = Zone::named(plan_.zone)) {
    zone_ = *z;
  }
}

Situation Runner::situation() const {
  return Situation{plan_, zone_, count_, guard_, manualPause_, planProblem_.has_value(), now()};
}

// Applies the rules: starts, winds down or stops the relay as they say.
void Runner::onStep() {
  Decision d;
  std::string detail;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    Situation s = situation();
    d = decide(s);
    detail = pauseDetail(d, countOn(count_, s.nowMs), planProblem_ ? sayProblem(*planProblem_) : "", zone_, s.nowMs);
    decision_ = d;
    detail_ = detail;
    // A pause lasts from the step that first did not lend to the next that does.
    if (d.lend) pausedAtMs_.reset();
    else if (!pausedAtMs_) pausedAtMs_ = s.nowMs;
  }
  if (d.lend) return onLend();
  if (d.reason == Reason::ManualPause) return onManualPause();
  onAutoPause(d, detail);
}

void Runner::onLend() {
  intake_->admit(true);
  const bool wasAuto = std::exchange(autoPaused_, false);
  if (draining_) {
    // Lending again before the last answers finished: the same agent goes on.
    draining_ = false;
    std::shared_ptr<AgentRun> run;
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      run = current_;
    }
    if (run) {
      std::lock_guard<std::mutex> show(showMu_);
      shownRun_ = run.get();
      agent::Status s = run->agent->Status();
      {
        std::lock_guard<std::mutex> lock(stateMu_);
        showingAgent_ = true;
        shown_ = s;
      }
      hooks_.status(said_.say(s, ledgerSeen_.load()));
    }
  } else {
    bool running;
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      running = current_ != nullptr;
    }
    if (!running && !endedByItself_) startAgent();
  }
  if (!wasAuto) return;
  if (ledger_) ledger_->note({now(), "resumed", kResumedDetail});
  if (hooks_.automatic) hooks_.automatic(decision_, kResumedDetail);
}

void Runner::onAutoPause(const Decision& d, const std::string& detail) {
  const bool first = !autoPaused_;
  std::shared_ptr<AgentRun> run;
  std::string shownDetail;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    run = current_;
    shownDetail = showingAgent_ ? std::string() : shown_.Detail;
  }
  if (run && !draining_) {
    // New requests are turned away; answers already streaming finish.
    intake_->admit(false);
    draining_ = true;
    drainSinceMs_ = now();
    drainedAt_.reset();
  }
  if (draining_) {
    const auto limit = opts_.drainLimit.value_or(opts_.agent.requestLimit);
    const auto steady = std::chrono::steady_clock::now();
    if (intake_->inFlight() > 0) drainedAt_.reset();
    else if (!drainedAt_) drainedAt_ = steady;
    if ((drainedAt_ && steady - *drainedAt_ >= opts_.drainGrace) || now() - drainSinceMs_ >= limit.count()) {
      stopAgent();
    } else {
      // Looked at again once the grace is over, not only at the next look.
      if (drainedAt_) nextLook_ = std::min(nextLook_, *drainedAt_ + opts_.drainGrace);
    }
  }
  autoPaused_ = true;
  if (first || shownDetail != detail) showPause(detail);
  if (!first) return;
  if (ledger_) ledger_->note({now(), "paused", detail});
  if (hooks_.automatic) hooks_.automatic(d, detail);
}

void Runner::onManualPause() {
  autoPaused_ = false;
  std::string shownDetail;
  bool showingAgent;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    shownDetail = shown_.Detail;
    showingAgent = showingAgent_;
  }
  stopAgent();
  if (showingAgent || shownDetail != detail_) showPause(detail_);
}

void Runner::onAgentEnded() {
  std::shared_ptr<AgentRun> run;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    run = current_;
  }
  if (!run) return;
  {
    std::lock_guard<std::mutex> lock(run->mu);
    if (!run->done || run->stopped) return;
  }
  // The platform rejected the token: its status stays, nothing restarts by itself.
  run->thread.join();
  endedByItself_ = true;
  const std::uint64_t handled = run->agent->Status().ReqHandled;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    current_.reset();
    handledBefore_ += handled;
  }
  if (hooks_.ended) hooks_.ended();
}

// ---------------------------------------------------------------- the agent

void Runner::startAgent() {
  std::optional<agent::Config> cfg = hooks_.config ? hooks_.config(sellerStarted_) : std::nullopt;
  if (!cfg) return;
  auto run = std::make_shared<AgentRun>();
  // Only compared, never followed: the runner joins every agent before it goes.
  const AgentRun* self = run.get();
  run->agent = agent::Agent::New(
      *cfg, [this, self](agent::Status s) { show(s, self); }, opts_.agent);
  {
    std::lock_guard<std::mutex> show(showMu_);
    shownRun_ = self;
  }
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    showingAgent_ = true;
    current_ = run;
  }
  run->thread = std::thread([this, run] {
    run->agent->Run();
    {
      std::lock_guard<std::mutex> lock(run->mu);
      run->done = true;
    }
    run->cv.notify_all();
    {
      std::lock_guard<std::mutex> lock(loopMu_);
      agentDone_ = true;
    }
    wake_.notify_all();
  });
  intake_->admit(true);
  draining_ = false;
}

// Stops the current agent: closes its tunnel at once and waits `stopWait`
// for its Run; one that has not returned by then is joined at the end.
// `quiet`: its last status is not shown (a pause says its own).
void Runner::stopAgent(bool quiet) {
  std::shared_ptr<AgentRun> run;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    run = std::exchange(current_, nullptr);
    showingAgent_ = false;
    if (run) retiring_ = run;
  }
  draining_ = false;
  if (!run) return;
  if (quiet) {
    std::lock_guard<std::mutex> show(showMu_);
    shownRun_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(run->mu);
    run->stopped = true;
  }
  run->agent->Stop();
  bool done;
  {
    std::unique_lock<std::mutex> lock(run->mu);
    done = run->cv.wait_for(lock, opts_.stopWait, [&] { return run->done; });
  }
  if (done) run->thread.join();
  else givenUp_.push_back(run);
  // Its requests stay in the run's count.
  const std::uint64_t handled = run->agent->Status().ReqHandled;
  std::lock_guard<std::mutex> lock(stateMu_);
  handledBefore_ += handled;
  retiring_.reset();
}

// An agent's status, shown while that agent is the one shown.
void Runner::show(const agent::Status& raw, const AgentRun* from) {
  std::lock_guard<std::mutex> show(showMu_);
  if (from != shownRun_) return;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    shown_ = raw;
  }
  if (hooks_.status) hooks_.status(said_.say(raw, ledgerSeen_.load()));
}

// A pause's status is a fresh record with its detail, as the paused status.
void Runner::showPause(const std::string& detail) {
  agent::Status s;
  s.Detail = detail;
  std::lock_guard<std::mutex> show(showMu_);
  shownRun_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    showingAgent_ = false;
    shown_ = s;
  }
  if (hooks_.status) hooks_.status(said_.say(s, ledgerSeen_.load()));
}

// ---------------------------------------------------------------- the seller's actions

Result<void> Runner::pause() {
  return call([this]() -> Result<void> {
    bool running;
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      running = current_ != nullptr;
      // Nothing to pause: never started, or paused already.
      if (manualPause_ || (!running && !autoPaused_ && !endedByItself_)) return fail("agent 未在运行");
      manualPause_ = true;
    }
    return {};
  });
}

Result<void> Runner::restart() {
  return call([this]() -> Result<void> {
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      manualPause_ = false;
    }
    endedByItself_ = false;
    sellerStarted_ = true;
    stopAgent();
    return {};
  });
}

void Runner::evaluate() {
  (void)call([this]() -> Result<void> {
    onPlanFile(false);
    return {};
  });
}

void Runner::noteRefusal(std::int64_t atMs) {
  (void)call([this, atMs]() -> Result<void> {
    lending::noteRefusal(plan_, guard_, atMs);
    return {};
  });
}

Result<void> Runner::editPlan(const std::optional<std::string>& baseVersion, const PlanEdit& edit) {
  if (opts_.planPath.empty()) return fail("出租计划尚不可用");
  auto saved = editPlanFile(opts_.planPath, baseVersion, edit);
  if (!saved) return fail(saved.error());
  return call([this]() -> Result<void> {
    onPlanFile(true);
    return {};
  });
}

// ---------------------------------------------------------------- getters

agent::Status Runner::status() const {
  std::shared_ptr<AgentRun> run;
  agent::Status s;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (!showingAgent_ || !current_) s = shown_;
    else run = current_;
  }
  if (run) s = run->agent->Status();
  if (const ledger::Ledger* l = ledgerSeen_.load()) s.Detail = withDropped(s.Detail, l->counters().dropped.load());
  return s;
}

bool Runner::paused() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return !decision_.lend;
}

LendingView Runner::view() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  LendingView v;
  v.plan = plan_;
  v.planVersion = planVersion_;
  v.planProblem = planProblem_;
  v.decision = decision_;
  v.detail = detail_;
  v.nowMs = now();
  v.count = countOn(count_, v.nowMs);
  // A day begun since start-up is counted whole, ledger or not.
  v.countWholeDay = v.count.fromMs <= v.count.dayStartMs;
  v.zone = zone_;
  v.machineZone = opts_.machineZone;
  v.ledgerOpen = ledgerSeen_.load() != nullptr;
  return v;
}

RunFigures Runner::figures() const {
  RunFigures f;
  std::shared_ptr<AgentRun> current, retiring;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    f.startedMs = startedMs_;
    f.handled = handledBefore_;
    f.pausedAtMs = pausedAtMs_;
    current = current_;
    retiring = retiring_;
  }
  // Outside the lock: an agent's status has a lock of its own.
  for (const auto& run : {current, retiring}) {
    if (run) f.handled += run->agent->Status().ReqHandled;
  }
  return f;
}

}  // namespace orvane::lending
