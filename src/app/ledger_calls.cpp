// The page's reads of the ledger: one day, the kept days, the CSV download.
// All go through the one reading connection, never the writer's.
#include <algorithm>
#include <utility>

#include "app/controller.h"
#include "app/ledger_view.h"

namespace orvane::app {

// Runs `read` with readerMu_ held from the connection check to the last query, which keeps the
// store to one thread at a time. `read` must not call readLedger again: the mutex is not
// recursive.
template <class Read>
auto App::readLedger(Read read) -> decltype(read(std::declval<ledger::Store&>())) {
  ledger::Ledger* l = OpenLedger();
  if (!l) return fail("账本不可用：未能打开账本文件");
  std::lock_guard<std::mutex> lock(readerMu_);
  // Opened on first use and then kept; a failed open leaves reader_ empty, so the next call tries
  // again.
  if (!reader_) {
    auto r = ledger::Store::openExisting(l->path());
    if (!r) return fail("账本不可用：" + r.error());
    reader_ = std::move(*r);
  }
  return read(*reader_);
}

Result<LedgerDay> App::GetLedger() {
  const std::int64_t at = now();
  const ledger::Ledger* l = OpenLedger();
  // The 0 stands in only until readLedger makes its own check for a ledger and fails.
  const std::uint64_t dropped = l ? l->counters().dropped.load() : 0;
  return readLedger([&](ledger::Store& s) { return ledgerToday(s, at, dropped); });
}

Result<LedgerDay> App::GetLedgerDay(const std::string& day) {
  const std::int64_t at = now();
  const ledger::Ledger* l = OpenLedger();
  const std::uint64_t dropped = l ? l->counters().dropped.load() : 0;
  return readLedger([&](ledger::Store& s) { return ledgerDay(s, day, at, dropped); });
}

Result<LedgerHistory> App::GetLedgerHistory() {
  lending::Runner* r = runner();
  const int keep = r ? r->view().plan.keepDays : 0;
  const std::int64_t at = now();
  // A keepDays of 0, or no runner, still asks for one day; ledgerHistory sets the upper limit.
  return readLedger([&](ledger::Store& s) { return ledgerHistory(s, at, std::max(keep, 1)); });
}

Result<std::string> App::GetLedgerCsv(const std::string& from, const std::string& to) {
  return readLedger([&](ledger::Store& s) { return ledgerCsv(s, from, to); });
}

}  // namespace orvane::app
