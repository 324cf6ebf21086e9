// The ledger as the page's panel shows it: one platform day (today by
// default) by model, the latest requests and the day's automatic pauses and
// resumes; the kept days as a series; and the CSV that the page downloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "ledger/record.h"
#include "ledger/store.h"

namespace orvane::app {

inline constexpr int kRecentShown = 50;
// Lines of the by-model list before the rest is folded into one "others"
// line: tens of thousands of buyer-chosen names must not make a huge answer.
inline constexpr std::size_t kModelsShown = 8;
// Per day in the CSV, where a spreadsheet can take more.
inline constexpr std::size_t kCsvModelsPerDay = 50;
// The longest series the page charts and the widest CSV range, in days.
inline constexpr int kHistoryMaxDays = 366;

// The first models as they come (largest first), then the rest as one line
// of `folded` models (none when `folded` is 0).
struct FoldedModels {
  std::vector<ledger::ModelTotals> shown;
  ledger::Totals rest;
  std::size_t folded = 0;
};

struct LedgerDay {
  std::string day;  // "YYYY-MM-DD", the platform's
  bool today = false;
  ledger::Totals totals;
  std::uint64_t dropped = 0;  // records the ledger could not keep
  FoldedModels byModel;
  std::vector<ledger::Record> recent;  // newest first; today only
  std::vector<ledger::Event> events;   // newest first
};

struct LedgerDayTotals {
  std::string day;
  ledger::Totals totals;
};

struct LedgerHistory {
  std::string today;
  std::vector<LedgerDayTotals> days;  // oldest first, today last
};

// Every function: `store` is a reading connection; one thread at a time.

// Today's view.
Result<LedgerDay> ledgerToday(ledger::Store& store, std::int64_t nowMs, std::uint64_t dropped);
// The view of the platform day named `day` ("YYYY-MM-DD"); its latest
// requests only when that day is today.
Result<LedgerDay> ledgerDay(ledger::Store& store, const std::string& day, std::int64_t nowMs, std::uint64_t dropped);
// The last `days` platform days up to today, oldest first: requests, known
// tokens and the requests without a usage report, per day.
Result<LedgerHistory> ledgerHistory(ledger::Store& store, std::int64_t nowMs, int days);
// The days `from` to `to` ("YYYY-MM-DD", both included) as CSV: one line per
// day and model, the smaller models of a day folded into one line.
Result<std::string> ledgerCsv(ledger::Store& store, const std::string& from, const std::string& to);

}  // namespace orvane::app
