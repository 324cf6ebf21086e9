#include "headless/ledger_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "app/config.h"
#include "common/log.h"
#include "ledger/plan_file.h"

namespace orvane::headless {
namespace {

std::string beside(const char* name) {
  std::filesystem::path config = app::configPath();
  return (config.parent_path() / name).string();
}

}  // namespace

std::string ledgerPath() { return beside(ledger::kFileName); }
std::string planPath() { return beside(ledger::kPlanFileName); }

std::unique_ptr<ledger::Ledger> openRelayLedger(ledger::LedgerOptions opts) {
  auto plan = ledger::loadPlan(planPath());
  if (!plan) {
    std::fprintf(stderr, "orvane-relay: plan: %s; the ledger keeps %d days\n", plan.error().c_str(), opts.keepDays);
  } else {
    if (plan->keepDays == 0) return nullptr;
    opts.keepDays = plan->keepDays;
  }
  std::filesystem::path dir = std::filesystem::path(ledgerPath()).parent_path();
  if (!dir.empty()) ::mkdir(dir.c_str(), 0700);  // as the configuration's own folder
  if (!opts.log) opts.log = [](const std::string& line) { log::line("[ledger] " + line); };
  auto l = ledger::Ledger::open(ledgerPath(), std::move(opts));
  if (!l) {
    std::fprintf(stderr, "orvane-relay: %s; relaying without a ledger\n", l.error().c_str());
    return nullptr;
  }
  return std::move(*l);
}

}  // namespace orvane::headless
