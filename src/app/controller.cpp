#include "app/controller.h"

#include "app/config.h"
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

agent::Status notStartedStatus() {
  agent::Status s;
  s.Detail = "未启动";
  s.Why.step = tunnel::EndStep::NotStarted;
  return s;
}

agent::Status pausedStatus() {
  agent::Status s;
  s.Detail = "已暂停出租";
  return s;
}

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
  // The runner joins every agent thread, given-up ones too: none publishes
  // through this object afterwards.
  runnerSeen_.store(nullptr);
  std::lock_guard<std::mutex> lock(startMu_);
  runner_.reset();
}

void App::emitStatus(const agent::Status& s) {
  if (ShellContext* ctx = ctx_.load()) ctx->statusChanged(s, IsPaused());
}

void App::startup(ShellContext* ctx) {
  ctx_.store(ctx);
  migrateLegacyServerFile(opts_.legacyServerDomain, opts_.defaultServer);
  std::lock_guard<std::mutex> lock(startMu_);
  if (runner_ || ending_) return;
  lending::RunnerHooks hooks;
  // Starting by itself needs a server named; a start the seller asked for
  // (Resume, a new key) goes ahead without one, and fails to connect.
  hooks.config = [](bool sellerAsked) -> std::optional<agent::Config> {
    auto cfg = LoadConfig();
    if (!cfg || cfg->AgentToken.empty() || cfg->OfficialKey.empty()) return std::nullopt;
    if (cfg->Server.empty() && !sellerAsked) return std::nullopt;
    return agent::Config{cfg->Server, cfg->AgentToken, cfg->OfficialKey};
  };
  hooks.status = [this](const agent::Status& s) { emitStatus(s); };
  hooks.automatic = [this](const lending::Decision& d, const std::string& detail) { onAutomatic(d, detail); };
  runner_ = std::make_unique<lending::Runner>(runnerOptions(), std::move(hooks));
  // Seen before it starts: its first status already asks whether it is paused.
  runnerSeen_.store(runner_.get());
  // Starts the agent when the configuration is complete and the plan lends.
  runner_->start();
}

void App::shutdown() {
  // A sign-in or statistics call in flight would otherwise hold its page
  // call, and so the program's end, for as long as the platform stays silent.
  account_.Cancel();
  ending_ = true;
  // Nothing starts after this; the relay stops at once.
  if (lending::Runner* r = runner()) r->stop();
}

bool App::beforeClose() {
  if (!IsConfigured()) return false;
  if (ShellContext* ctx = ctx_.load()) ctx->minimiseWindow();
  notifyHiddenOnce();
  return true;
}

void App::notifyHiddenOnce() {
  if (hideNoticePosted_.exchange(true)) return;
  if (ShellContext* ctx = ctx_.load()) {
    ctx->notify({DesktopNotice::Kind::Other, kHideTitle, settings::kHideNoticeSubtitle, settings::kHideNoticeBody});
  }
}

bool App::IsConfigured() {
  auto cfg = LoadConfig();
  return cfg && !cfg->AgentToken.empty() && !cfg->OfficialKey.empty();
}

bool App::IsPaused() {
  lending::Runner* r = runner();
  return r && r->paused();
}

Step0Info App::GetInfo() {
  auto cfg = LoadConfig();
  if (!cfg) return Step0Info{false, "", opts_.defaultServer, false};
  return Step0Info{!cfg->AgentToken.empty(), cfg->Username, cfg->Server, !cfg->OfficialKey.empty()};
}

agent::Status App::GetStatus() {
  lending::Runner* r = runner();
  // Once ending, no relay runs any more.
  return r && !ending_ ? r->status() : notStartedStatus();
}

Result<void> App::SaveKey(const std::string& rawKey) {
  auto cfg = storeProviderKey(rawKey);
  if (!cfg) return fail(cfg.error());
  // Ending: the key is kept for the next start, nothing starts now. Saving a
  // key is a start: the seller's pause ends, and the plan decides the rest.
  if (lending::Runner* r = runner(); r && !ending_) (void)r->restart();
  (void)desktop_->registerLoginItem();  // nothing depends on it
  return {};
}

Result<void> App::Pause() {
  lending::Runner* r = runner();
  if (!r) return fail("agent 未在运行");
  return r->pause();
}

// Resume and RestartAgent replace the agent with a fresh one; the plan
// decides whether it lends now.
Result<void> App::resumeWith(const char* message) {
  auto cfg = LoadConfig();
  if (!cfg || cfg->AgentToken.empty() || cfg->OfficialKey.empty()) return fail(message);
  lending::Runner* r = runner();
  if (ending_ || !r) return fail(kEndingMessage);
  return r->restart();
}

Result<void> App::Resume() { return resumeWith("配置不完整"); }

Result<void> App::RestartAgent() { return resumeWith("配置不完整，请重新走设置向导"); }

void App::Quit() {
  ending_ = true;
  if (lending::Runner* r = runner()) r->stop();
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
