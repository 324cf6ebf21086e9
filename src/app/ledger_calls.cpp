// The page's reads of the ledger: one day, the kept days, the CSV download.
// All go through the one reading connection, never the writer's.
#include <algorithm>

#include "app/controller.h"
#include "app/ledger_view.h"

namespace orvane::app {

Result<std::string> App::readLedger(const std::function<Result<std::string>(ledger::Store&)>& read) {
  ledger::Ledger* l = OpenLedger();
  if (!l) return fail("账本不可用：未能打开账本文件");
  std::lock_guard<std::mutex> lock(readerMu_);
  if (!reader_) {
    auto r = ledger::Store::openExisting(l->path());
    if (!r) return fail("账本不可用：" + r.error());
    reader_ = std::move(*r);
  }
  return read(*reader_);
}

Result<std::string> App::GetLedger() {
  const std::int64_t at = now();
  const ledger::Ledger* l = OpenLedger();
  const std::uint64_t dropped = l ? l->counters().dropped.load() : 0;
  return readLedger([&](ledger::Store& s) { return ledgerViewJson(s, at, dropped); });
}

Result<std::string> App::GetLedgerDay(const std::string& day) {
  const std::int64_t at = now();
  const ledger::Ledger* l = OpenLedger();
  const std::uint64_t dropped = l ? l->counters().dropped.load() : 0;
  return readLedger([&](ledger::Store& s) { return ledgerDayJson(s, day, at, dropped); });
}

Result<std::string> App::GetLedgerHistory() {
  lending::Runner* r = runner();
  const int keep = r ? r->view().plan.keepDays : 0;
  const std::int64_t at = now();
  return readLedger([&](ledger::Store& s) { return ledgerHistoryJson(s, at, std::max(keep, 1)); });
}

Result<std::string> App::GetLedgerCsv(const std::string& from, const std::string& to) {
  return readLedger([&](ledger::Store& s) { return ledgerCsv(s, from, to); });
}

}  // namespace orvane::app
