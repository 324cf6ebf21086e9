#include "headless/log_command.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "app/config.h"
#include "headless/cli_help.h"
#include "headless/cli_text.h"
#include "headless/ledger_files.h"
#include "ledger/day.h"

namespace orvane::headless {
namespace {

constexpr int kTopModels = 10;  // the table's models; the rest in one line

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int usageError(CommandIo& io, const std::string& why) {
  std::fprintf(io.err, "orvane-relay log: %s\n%s", why.c_str(), commandUsage(Command::Log).c_str());
  return 2;
}

// Writes as it goes; remembers the first failure (a full disk, a closed pipe).
struct Output {
  std::FILE* to;
  int failed = 0;
  void operator()(const std::string& s) {
    if (!failed && !s.empty() && std::fwrite(s.data(), 1, s.size(), to) != s.size()) failed = errno ? errno : EIO;
  }
};

// The table and --wide: the span's totals, its models, then its requests
// (the latest `latest`) and how to see more.
Result<void> writeTable(ledger::Store& store, const LogQuery& q, Output& out) {
  auto totals = store.totals(q.fromMs, q.toMs);
  if (!totals) return fail(totals.error());
  auto models = store.topModels(q.fromMs, q.toMs, kTopModels);
  if (!models) return fail(models.error());
  out(totalsLine(q.span, *totals, cliLanguage()));
  if (totals->requests == 0) {
    out("\n" + std::string(text(Msg::LogNone)) + "\n");
    return {};
  }
  out("\n" + modelLines(*models, cliLanguage()) + "\n" + recordHeader(q.form, cliLanguage()));
  std::int64_t shown = 0;
  auto each = store.eachRecord(q.fromMs, q.toMs, q.latest, [&](const ledger::Record& r) {
    out(recordLine(r, q.form, cliLanguage()));
    ++shown;
    return !out.failed;
  });
  if (!each) return each;
  // The hint offers --wide only to a run without it.
  if (shown < totals->requests)
    out("\n" + say(q.form == LogForm::Wide ? Msg::LogShownWide : Msg::LogShown,
                    {countText(shown), countText(totals->requests)}) + "\n");
  return {};
}

Result<void> writeSummary(ledger::Store& store, const LogQuery& q, Output& out) {
  const Lang lang = cliLanguage();
  const bool table = q.form == LogForm::Table || q.form == LogForm::Wide;
  if (table) {
    auto totals = store.totals(q.fromMs, q.toMs);
    if (!totals) return fail(totals.error());
    out(totalsLine(q.span, *totals, lang));
    if (totals->requests == 0) {
      out("\n" + std::string(text(Msg::LogNone)) + "\n");
      return {};
    }
    out("\n");
  }
  out(summaryHeader(q.form, lang));
  // A day's own total closes it when it had more than one model.
  std::optional<std::int64_t> day;
  ledger::Totals dayTotals;
  int dayModels = 0;
  auto closeDay = [&] {
    if (table && dayModels > 1) out(dayTotalLine(dayTotals, lang));
  };
  auto each = store.eachDayModel(q.fromMs, q.toMs, [&](const ledger::DayModelTotals& row) {
    const bool first = day != row.dayStartMs;
    if (first) {
      closeDay();
      day = row.dayStartMs;
      dayTotals = {};
      dayModels = 0;
    }
    dayTotals.requests += row.totals.requests;
    dayTotals.promptTokens += row.totals.promptTokens;
    dayTotals.completionTokens += row.totals.completionTokens;
    dayTotals.unknownUsage += row.totals.unknownUsage;
    ++dayModels;
    out(summaryLine(row, first, q.form, lang));
    return !out.failed;
  });
  if (!each) return each;
  closeDay();
  return {};
}

Result<void> writeRecords(ledger::Store& store, const LogQuery& q, Output& out) {
  out(recordHeader(q.form, cliLanguage()));
  return store.eachRecord(q.fromMs, q.toMs, q.latest, [&](const ledger::Record& r) {
    out(recordLine(r, q.form, cliLanguage()));
    return !out.failed;
  });
}

}  // namespace

int runLog(CommandIo& io, const std::vector<std::string>& args) {
  auto q = readLogQuery(args, nowMs());
  if (!q) return usageError(io, q.error());
  if (q->config) app::setConfigPath(*q->config);

  // No file is no ledger yet (the relay makes it); a file that cannot be
  // opened is a fault of its own and says so.
  const std::string path = ledgerPath();
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    std::fprintf(io.err, "orvane-relay log: %s\n", say(Msg::LogNoLedger, {path}).c_str());
    return 1;
  }
  auto store = ledger::Store::openExisting(path);
  if (!store) {
    std::fprintf(io.err, "orvane-relay log: %s\n", say(Msg::LogLedgerUnreadable, {store.error()}).c_str());
    return 1;
  }
  Output out{io.out};
  const bool table = q->form == LogForm::Table || q->form == LogForm::Wide;
  auto written = q->summary ? writeSummary(**store, *q, out)
                 : table    ? writeTable(**store, *q, out)
                            : writeRecords(**store, *q, out);
  if (!written) {
    std::fprintf(io.err, "orvane-relay log: %s\n", written.error().c_str());
    return 1;
  }
  if (!out.failed && std::fflush(io.out) != 0) out.failed = errno ? errno : EIO;
  if (out.failed) {
    std::fprintf(io.err, "orvane-relay log: %s\n", std::strerror(out.failed));
    return 1;
  }
  return 0;
}

}  // namespace orvane::headless
