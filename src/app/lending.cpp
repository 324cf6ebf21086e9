// The controller's side of the lending runner: its options (files beside the
// configuration), the desktop notices for the plan's own pauses, and the
// ledger and plan calls of the page.
#include <sys/stat.h>

#include <filesystem>

#include "app/config.h"
#include "app/controller.h"
#include "app/ledger_view.h"
#include "app/plan_view.h"
#include "common/log.h"
#include "lending/files.h"

namespace orvane::app {
namespace {

constexpr const char* kPausedTitle = "Orvane 已暂停出租";
constexpr const char* kResumedTitle = "Orvane 已恢复出租";

const char* pauseSubtitle(lending::Reason r) {
  switch (r) {
    case lending::Reason::Quota: return "服务商提示额度或频率受限";
    case lending::Reason::Cap: return "今日已达每日上限";
    case lending::Reason::Hours: return "不在出租时段";
    case lending::Reason::PlanBroken: return "出租计划无法读取";
    default: return "";
  }
}

}  // namespace

std::int64_t App::now() const {
  if (opts_.nowMs) return opts_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

lending::RunnerOptions App::runnerOptions() const {
  lending::RunnerOptions o;
  o.agent = opts_.agent;
  o.stopWait = opts_.stopWait;
  o.look = opts_.planLook;
  o.now = opts_.nowMs;
  o.idle = notStartedStatus();
  if (opts_.machineZone) o.machineZone = *opts_.machineZone;
  lending::AccountFiles files = lending::accountFiles(configPath());
  if (!opts_.dataDir.empty()) {
    files = lending::accountFiles((std::filesystem::path(opts_.dataDir) / "desktop.json").string());
  }
  ::mkdir(std::filesystem::path(files.plan).parent_path().c_str(), 0700);  // as the configuration's own folder
  o.planPath = files.plan;
  if (opts_.keepLedger) o.ledgerPath = files.ledger;
  o.ledger = opts_.ledger;
  if (!o.ledger.log) o.ledger.log = [](const std::string& line) { log::line("[ledger] " + line); };
  return o;
}

void App::onAutomatic(const lending::Decision& d, const std::string& detail) {
  ShellContext* ctx = ctx_.load();
  if (!ctx) return;
  if (d.lend) ctx->notify(kResumedTitle, "", detail);
  else ctx->notify(kPausedTitle, pauseSubtitle(d.reason), detail);
}

void App::EvaluatePlan() {
  if (lending::Runner* r = runner()) r->evaluate();
}

void App::NoteRefusal(std::int64_t atMs) {
  if (lending::Runner* r = runner()) r->noteRefusal(atMs);
}

ledger::Ledger* App::OpenLedger() const {
  lending::Runner* r = runner();
  return r ? r->ledger() : nullptr;
}

Result<std::string> App::GetLedger() {
  ledger::Ledger* l = OpenLedger();
  if (!l) return fail("账本不可用：未能打开账本文件");
  const std::uint64_t dropped = l->counters().dropped.load();
  std::lock_guard<std::mutex> lock(readerMu_);
  if (!reader_) {
    auto r = ledger::Store::openExisting(l->path());
    if (!r) return fail("账本不可用：" + r.error());
    reader_ = std::move(*r);
  }
  return ledgerViewJson(*reader_, now(), dropped);
}

std::string App::GetPlan() {
  lending::Runner* r = runner();
  if (!r) {
    lending::LendingView v;
    v.nowMs = now();
    v.machineZone = v.zone = opts_.machineZone.value_or(lending::Zone::machine());
    return planViewJson(v);
  }
  return planViewJson(r->view());
}

Result<void> App::SavePlan(const std::string& planText) {
  lending::Runner* r = runner();
  if (!r || ending_) return fail("出租计划尚不可用");
  auto edit = parsePlanEdit(planText);
  if (!edit) return fail(edit.error());
  return r->editPlan(edit->version, edit->apply);
}

}  // namespace orvane::app
