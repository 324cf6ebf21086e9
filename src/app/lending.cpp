// The controller's side of the lending runner: its options (files beside the
// configuration), the desktop notices for the plan's own pauses, and the
// plan calls of the page.
#include <sys/stat.h>

#include <filesystem>

#include "app/config.h"
#include "app/controller.h"
#include "app/pause_notice.h"
#include "common/log.h"
#include "lending/files.h"

namespace orvane::app {

std::int64_t App::now() const {
  // A clock given in the options replaces the system's, here and in the runner, which gets the
  // same function.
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
  // accountFiles derives its paths from a configuration path, so a desktop.json path inside
  // dataDir moves both the plan and the ledger there. The mkdir below creates one level only; the
  // folders above must exist.
  if (!opts_.dataDir.empty()) {
    files = lending::accountFiles((std::filesystem::path(opts_.dataDir) / "desktop.json").string());
  }
  ::mkdir(std::filesystem::path(files.plan).parent_path().c_str(), 0700);  // as the configuration's own folder
  o.planPath = files.plan;
  if (opts_.keepLedger) o.ledgerPath = files.ledger;
  o.ledger = opts_.ledger;
  // A log function set in the options is kept; otherwise the ledger's notes go to the program's
  // log.
  if (!o.ledger.log) o.ledger.log = [](const ledger::Note& n) { log::line("[ledger] " + ledger::sayNote(n)); };
  return o;
}

void App::onAutomatic(const lending::Decision& d, const std::string& detail) {
  // Loaded once, so the null check and the call use the same pointer. With no shell set, the
  // notice is dropped.
  ShellContext* ctx = ctx_.load();
  if (ctx == nullptr) return;
  ctx->notify(d.lend ? resumeNotice() : pauseNotice(lending::reasonKey(d.reason), detail));
}

void App::EvaluatePlan() {
  if (lending::Runner* r = runner()) r->evaluate();
}

void App::NoteRefusal(std::int64_t atMs) {
  if (lending::Runner* r = runner()) r->noteRefusal(atMs);
}

ledger::Ledger* App::OpenLedger() const {
  // Null without a runner, so callers must check before use.
  lending::Runner* r = runner();
  return r ? r->ledger() : nullptr;
}

lending::LendingView App::GetPlan() {
  lending::Runner* r = runner();
  if (r) return r->view();
  // Without a runner the page still gets a complete view: default plan values, the current time,
  // and the machine's zone both as its own and as the one in force.
  lending::LendingView v;
  v.nowMs = now();
  v.machineZone = v.zone = opts_.machineZone.value_or(lending::Zone::machine());
  return v;
}

lending::RunFigures App::GetRun() {
  lending::Runner* r = runner();
  return r ? r->figures() : lending::RunFigures{};
}

Result<void> App::SavePlan(const std::optional<std::string>& version, const lending::PlanEdit& edit) {
  lending::Runner* r = runner();
  // Edits are also refused once ending_ is set, even while the runner still exists.
  if (!r || ending_) return fail("出租计划尚不可用");
  return r->editPlan(version, edit);
}

}  // namespace orvane::app
