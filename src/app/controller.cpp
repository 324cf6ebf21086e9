#include "app/controller.h"

#include "app/config.h"
#include "common/json_write.h"
#include "ledger/plan_driver.h"
#include "orvane/settings.h"

namespace orvane::app {

namespace {

constexpr const char* kHideTitle = "Orvane 仍在后台出租";
constexpr const char* kEndingMessage = "Orvane 正在退出";

// A program without desktop services: nothing opens, nothing is pasted, no
// login item.
class NoDesktop final : public Desktop {
 public:
  void openUrl(const std::string&) override {}
  std::string readClipboard() override { return ""; }
  Result<void> registerLoginItem() override { return fail("no login item on this system"); }
};

}  // namespace

std::string step0InfoJson(const Step0Info& info) {
  json::Writer w;
  w.beginObject().key("configured").boolean(info.Configured);
  if (!info.Username.empty()) w.key("username").string(info.Username);
  if (!info.Server.empty()) w.key("server").string(info.Server);
  w.key("has_key").boolean(info.HasKey).endObject();
  return w.take();
}

agent::Status notStartedStatus() {
  agent::Status s;
  s.Detail = "未启动";
  return s;
}

agent::Status pausedStatus() {
  agent::Status s;
  s.Detail = "已暂停出租";
  return s;
}

// One agent's Run thread. `done` is raised when Run returns; the thread is
// joined by the App (when it is found finished, or at destruction).
struct App::Runner {
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  bool finished() {
    std::lock_guard<std::mutex> lock(mu);
    return done;
  }
};

namespace {
AccountOptions accountOptions(const AppOptions& o) {
  AccountOptions a = o.account;
  a.defaultServer = o.defaultServer;
  return a;
}
}  // namespace

App::App(AppOptions opts)
    : opts_(std::move(opts)),
      desktop_(opts_.desktop ? opts_.desktop : std::make_shared<NoDesktop>()),
      account_(accountOptions(opts_)) {}

App::~App() {
  shutdown();
  // Agents given up after the stop wait still run on their own threads and
  // may still publish through this object: wait for every one of them.
  std::vector<std::shared_ptr<Runner>> runners;
  {
    std::lock_guard<std::mutex> lock(runnersMu_);
    runners.swap(runners_);
  }
  for (auto& r : runners) {
    if (r->thread.joinable()) r->thread.join();
  }
  // Its writer may still report refusals to this object: gone before the rest.
  ledgerSeen_.store(nullptr);
  ledger_.reset();
}

void App::emitStatus(const agent::Status& raw) {
  agent::Status s = said_.say(raw, ledgerSeen_.load());
  ShellContext* ctx = ctx_.load();
  if (!ctx) return;
  ctx->emitEvent("status", agent::statusJson(s));
  ctx->statusChanged(s, IsPaused());
}

void App::sayDropsIfNew() {
  if (auto again = said_.dropsSince(ledgerSeen_.load())) emitStatus(*again);
}

void App::reapFinished() {
  std::vector<std::shared_ptr<Runner>> finished;
  {
    std::lock_guard<std::mutex> lock(runnersMu_);
    for (auto it = runners_.begin(); it != runners_.end();) {
      if ((*it)->finished()) {
        finished.push_back(*it);
        it = runners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : finished) {
    if (r->thread.joinable()) r->thread.join();
  }
}

std::pair<std::shared_ptr<agent::Agent>, std::function<void()>> App::takeAgent() {
  std::lock_guard<std::mutex> lock(mu_);
  return {std::exchange(ag_, nullptr), std::exchange(stopAgent_, nullptr)};
}

// Called with planMu_ and opMu_ held, so no other start or stop runs
// meanwhile and shutdown either has not begun or has and stops nothing more.
bool App::startAgent(const std::string& server, const std::string& token, const std::string& key,
                     const std::string& /*username: not the agent's*/) {
  // Once ending, a relay started here would outlive every stop but the destructor's.
  if (ending_) return false;
  std::function<void()> oldStop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    oldStop = stopAgent_;
  }
  // The old agent stays visible to GetStatus until the new one replaces it.
  if (oldStop) oldStop();
  reapFinished();

  agent::Options agentOpts = opts_.agent;
  if (ledger_) agentOpts.observer = ledger_->observer();
  auto ag = agent::Agent::New(agent::Config{server, token, key}, [this](agent::Status s) { emitStatus(s); },
                              agentOpts);
  auto runner = std::make_shared<Runner>();
  runner->thread = std::thread([ag, runner] {
    ag->Run();
    std::lock_guard<std::mutex> lock(runner->mu);
    runner->done = true;
    runner->cv.notify_all();
  });
  {
    std::lock_guard<std::mutex> lock(runnersMu_);
    runners_.push_back(runner);
  }
  auto wait = opts_.stopWait;
  auto stop = [ag, runner, wait] {
    ag->Stop();
    std::unique_lock<std::mutex> lock(runner->mu);
    runner->cv.wait_for(lock, wait, [&] { return runner->done; });
  };
  std::lock_guard<std::mutex> lock(mu_);
  ag_ = std::move(ag);
  stopAgent_ = std::move(stop);
  paused_ = false;
  autoPaused_ = false;
  return true;
}

void App::startup(ShellContext* ctx) {
  ctx_.store(ctx);
  migrateLegacyServerFile(opts_.legacyServerDomain, opts_.defaultServer);
  openLedgerAndPlan();
  // Starts the agent when the configuration is complete and the plan lends.
  EvaluatePlan();
  planThread_ = std::thread([this] { planLoop(); });
}

void App::shutdown() {
  // A sign-in or statistics call in flight would otherwise hold its page
  // call, and so the program's end, for as long as the platform stays silent.
  account_.Cancel();
  {
    std::lock_guard<std::mutex> plan(planMu_);
    ending_ = true;
  }
  stopPlanThread();
  std::lock_guard<std::mutex> op(opMu_);
  auto [ag, stop] = takeAgent();
  if (stop) stop();
}

bool App::beforeClose() {
  if (!IsConfigured()) return false;
  if (ShellContext* ctx = ctx_.load()) ctx->minimiseWindow();
  notifyHiddenOnce();
  return true;
}

void App::notifyHiddenOnce() {
  if (hideNoticePosted_.exchange(true)) return;
  if (ShellContext* ctx = ctx_.load()) ctx->notify(kHideTitle, settings::kHideNoticeSubtitle, settings::kHideNoticeBody);
}

bool App::IsConfigured() {
  auto cfg = LoadConfig();
  return cfg && !cfg->AgentToken.empty() && !cfg->OfficialKey.empty();
}

bool App::IsPaused() {
  std::lock_guard<std::mutex> lock(mu_);
  return paused_ || autoPaused_;
}

Step0Info App::GetInfo() {
  auto cfg = LoadConfig();
  if (!cfg) return Step0Info{false, "", opts_.defaultServer, false};
  return Step0Info{!cfg->AgentToken.empty(), cfg->Username, cfg->Server, !cfg->OfficialKey.empty()};
}

agent::Status App::GetStatus() {
  agent::Status s = currentStatus();
  const ledger::Ledger* l = ledgerSeen_.load();
  if (l) s.Detail = ledger::withDropped(s.Detail, l->counters().dropped.load());
  return s;
}

agent::Status App::currentStatus() {
  std::shared_ptr<agent::Agent> ag;
  bool paused = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ag = ag_;
    paused = paused_;
  }
  if (ag) return ag->Status();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (autoPaused_) return autoStatus_;
  }
  return paused ? pausedStatus() : notStartedStatus();
}

Result<void> App::SaveKey(const std::string& rawKey) {
  auto cfg = storeProviderKey(rawKey);
  if (!cfg) return fail(cfg.error());
  {
    std::lock_guard<std::mutex> plan(planMu_);
    // Ending: the key is kept for the next start, nothing starts now.
    if (ending_) return {};
    auto d = decideNow();
    if (!d.lend && d.reason != "manual") {
      // Saved; the plan starts the relay when it lends again.
      applyDecision(d);
    } else {
      if (IsPaused()) rememberManual(true);  // saving a key is a start
      std::lock_guard<std::mutex> op(opMu_);
      startAgent(cfg->Server, cfg->AgentToken, cfg->OfficialKey, cfg->Username);
    }
  }
  (void)desktop_->registerLoginItem();  // nothing depends on it
  return {};
}

Result<void> App::Pause() {
  std::lock_guard<std::mutex> plan(planMu_);
  std::lock_guard<std::mutex> op(opMu_);
  std::function<void()> stop;
  bool autoPaused = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop = stopAgent_;
    autoPaused = autoPaused_;
  }
  // Paused by the plan: the user's pause holds past its end.
  if (!stop && !autoPaused) return fail("agent 未在运行");
  if (stop) stop();
  rememberManual(false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ag_ = nullptr;
    stopAgent_ = nullptr;
    paused_ = true;
    autoPaused_ = false;
  }
  // After the wait, so the page sees this after the agent's last status.
  emitStatus(pausedStatus());
  return {};
}

Result<void> App::resumeWith(const char* message) {
  auto cfg = LoadConfig();
  if (!cfg || cfg->AgentToken.empty() || cfg->OfficialKey.empty()) return fail(message);
  std::lock_guard<std::mutex> plan(planMu_);
  if (ending_) return fail(kEndingMessage);
  rememberManual(true);
  std::lock_guard<std::mutex> op(opMu_);
  startAgent(cfg->Server, cfg->AgentToken, cfg->OfficialKey, cfg->Username);
  return {};
}

Result<void> App::Resume() { return resumeWith("配置不完整"); }

Result<void> App::RestartAgent() { return resumeWith("配置不完整，请重新走设置向导"); }

void App::Quit() {
  {
    std::lock_guard<std::mutex> plan(planMu_);
    ending_ = true;
  }
  {
    std::lock_guard<std::mutex> op(opMu_);
    auto [ag, stop] = takeAgent();
    if (stop) stop();
  }
  if (ShellContext* ctx = ctx_.load()) ctx->quitApp();
}

void App::ShowMainWindow() {
  if (ShellContext* ctx = ctx_.load()) {
    ctx->showWindow();
    ctx->unminimiseWindow();
  }
}

Result<std::string> App::Login(const std::string& username, const std::string& password) {
  return account_.Login(username, password);
}

Result<AgentStats> App::GetStats() { return account_.GetStats(); }

Result<std::string> App::ConsoleLink() { return account_.ConsoleLink(); }

Result<void> App::OpenConsole() {
  auto link = account_.ConsoleLink();
  if (!link) return fail(link.error());
  desktop_->openUrl(*link);
  return {};
}

std::string App::ReadClipboard() { return desktop_->readClipboard(); }

}  // namespace orvane::app
