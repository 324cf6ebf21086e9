// The controller's ledger and lending plan: opening them beside the
// configuration, the plan's own thread, and pausing or resuming the relay as
// the plan decides. Lock order: planMu_, opMu_, mu_; readerMu_ alone.
#include <sys/stat.h>

#include <filesystem>

#include "app/config.h"
#include "app/controller.h"
#include "app/pause_notice.h"
#include "app/plan_view.h"
#include "common/log.h"
#include "ledger/day.h"
#include "ledger/plan_driver.h"
#include "ledger/plan_file.h"

namespace orvane::app {
namespace {

bool complete(const Result<Config>& cfg) {
  return cfg && !cfg->AgentToken.empty() && !cfg->OfficialKey.empty() && !cfg->Server.empty();
}

}  // namespace

std::int64_t App::now() const {
  if (opts_.nowMs) return opts_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void App::openLedgerAndPlan() {
  std::filesystem::path dir = opts_.dataDir.empty() ? std::filesystem::path(configPath()).parent_path()
                                                    : std::filesystem::path(opts_.dataDir);
  planPath_ = (dir / ledger::kPlanFileName).string();
  auto settings = ledger::loadPlan(planPath_);
  if (!settings) log::line("plan: " + settings.error() + "; lending at any hour");
  {
    std::lock_guard<std::mutex> plan(planMu_);
    planSettings_ = settings ? *settings : ledger::PlanSettings{};
    plan_ = std::make_unique<ledger::PlanDriver>(
        planSettings_, [this](std::int64_t t) { return todayTokens(t); }, [this] { return now(); },
        opts_.zone ? opts_.zone : ledger::machineZone());
  }
  if (!opts_.keepLedger || planSettings_.keepDays == 0) return;

  ::mkdir(dir.c_str(), 0700);  // as the configuration's own folder
  ledger::LedgerOptions lo = opts_.ledger;
  lo.keepDays = planSettings_.keepDays;
  lo.onRefusal = [this](std::int64_t atMs) { NoteRefusal(atMs); };
  if (!lo.log) lo.log = [](const std::string& line) { log::line("[ledger] " + line); };
  auto opened = ledger::Ledger::open((dir / ledger::kFileName).string(), std::move(lo));
  if (!opened) {
    log::line(opened.error() + "; relaying without a ledger");
    return;
  }
  ledger_ = std::move(*opened);
  ledgerSeen_.store(ledger_.get());
}

void App::planLoop() {
  std::unique_lock<std::mutex> lock(tickMu_);
  while (!tickStop_) {
    tickCv_.wait_for(lock, opts_.planTick, [this] { return tickStop_ || tickWake_; });
    if (tickStop_) break;
    tickWake_ = false;
    lock.unlock();
    EvaluatePlan();
    lock.lock();
  }
}

void App::stopPlanThread() {
  {
    std::lock_guard<std::mutex> lock(tickMu_);
    tickStop_ = true;
  }
  tickCv_.notify_all();
  if (planThread_.joinable() && planThread_.get_id() != std::this_thread::get_id()) planThread_.join();
}

void App::NoteRefusal(std::int64_t atMs) {
  if (plan_) plan_->refused(atMs);
  {
    std::lock_guard<std::mutex> lock(tickMu_);
    tickWake_ = true;
  }
  tickCv_.notify_all();
}

std::int64_t App::todayTokens(std::int64_t nowMs) {
  if (!ledger_) return 0;
  std::lock_guard<std::mutex> lock(readerMu_);
  if (!reader_) {
    auto r = ledger::Store::openExisting(ledger_->path());
    if (!r) return 0;
    reader_ = std::move(*r);
  }
  return ledger::dayTokens(*reader_, nowMs);
}

// With planMu_ held.
ledger::PlanDecision App::decideNow() {
  if (!plan_) return {};  // before start-up: lend
  return plan_->decide();
}

// With planMu_ held.
void App::rememberManual(bool lend) {
  if (plan_) plan_->manual(lend);
}

void App::EvaluatePlan() {
  std::lock_guard<std::mutex> plan(planMu_);
  if (!plan_ || ending_) return;
  applyDecision(decideNow());
  sayDropsIfNew();
}

void App::applyDecision(const ledger::PlanDecision& d) {
  if (ending_ || d.reason == "manual") return;  // the user's own pause or resume stands
  bool wasAuto = false;
  bool running = false;
  agent::Status shown;
  {
    std::lock_guard<std::mutex> lock(mu_);
    wasAuto = autoPaused_;
    running = ag_ != nullptr;
    shown = autoStatus_;
  }
  if (!d.lend) {
    if (wasAuto && !running && shown.Detail == d.detail) return;
    {
      std::lock_guard<std::mutex> op(opMu_);
      auto [ag, stop] = takeAgent();
      if (stop) stop();
    }
    agent::Status s;
    s.Detail = d.detail;
    {
      std::lock_guard<std::mutex> lock(mu_);
      autoPaused_ = true;
      paused_ = false;
      autoStatus_ = s;
    }
    emitStatus(s);
    if (wasAuto) return;
    if (ledger_) ledger_->note({now(), "paused", d.detail});
    postPauseNotice(ctx_.load(), d.reason, d.detail);
    return;
  }
  if (running) return;
  auto cfg = LoadConfig();
  if (!complete(cfg)) {
    if (wasAuto) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        autoPaused_ = false;
      }
      emitStatus(notStartedStatus());
    }
    return;
  }
  {
    std::lock_guard<std::mutex> op(opMu_);
    startAgent(cfg->Server, cfg->AgentToken, cfg->OfficialKey, cfg->Username);
  }
  if (!wasAuto) return;
  if (ledger_) ledger_->note({now(), "resumed", ledger::kResumedDetail});
  postResumeNotice(ctx_.load());
}

std::string App::GetPlan() {
  std::lock_guard<std::mutex> plan(planMu_);
  if (!plan_) return planViewJson(ledger::PlanSettings{}, ledger::PlanDecision{});
  return planViewJson(planSettings_, plan_->decide());
}

Result<void> App::SavePlan(const std::string& planText) {
  std::lock_guard<std::mutex> plan(planMu_);
  if (planPath_.empty()) return fail("出租计划尚不可用");
  auto edited = editPlan(planSettings_, planText);
  if (!edited) return fail(edited.error());
  if (auto saved = ledger::savePlan(planPath_, *edited); !saved) return fail("无法保存出租计划：" + saved.error());
  planSettings_ = *edited;
  // The guard's count starts again; the user's last pause or resume stands.
  plan_->reset(planSettings_);
  if (!ending_) applyDecision(decideNow());
  return {};
}

}  // namespace orvane::app
