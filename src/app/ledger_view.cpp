/*
 * Turns a borrowed store's figures into the page's views and the CSV, one platform day at a time.
 * A date text becomes the day's start in milliseconds, and each per-day query covers the span from
 * there to kDayMs later. The single-day view and the CSV pass their model lists through the same
 * folding step with different limits. The first query that fails ends the call with its message,
 * so a partly filled answer is never returned.
 */
#include "app/ledger_view.h"

#include <algorithm>
#include <vector>

#include "common/csv_cell.h"
#include "ledger/day.h"

namespace orvane::app {
namespace {

constexpr const char* kUnavailable = "账本不可用：";

// Does not sort: the largest models stay visible only because the list arrives in that order. With
// 11 models and `shown` 8, indexes 8 to 10 are summed into `rest` and `folded` is 3; with 8 or
// fewer, `rest` stays zero.
FoldedModels fold(std::vector<ledger::ModelTotals> models, std::size_t shown) {
  FoldedModels f;
  if (models.size() <= shown) {
    f.shown = std::move(models);
    return f;
  }
  for (std::size_t i = shown; i < models.size(); ++i) {
    const auto& t = models[i].totals;
    f.rest.requests += t.requests;
    f.rest.promptTokens += t.promptTokens;
    f.rest.completionTokens += t.completionTokens;
    f.rest.unknownUsage += t.unknownUsage;
  }
  // Taken before the resize, after which the difference would be 0.
  f.folded = models.size() - shown;
  models.resize(shown);
  f.shown = std::move(models);
  return f;
}

bool dayStart(const std::string& day, std::int64_t& start) { return ledger::parsePlatformDate(day, start); }

}  // namespace

Result<LedgerDay> ledgerDay(ledger::Store& store, const std::string& day, std::int64_t nowMs, std::uint64_t dropped) {
  std::int64_t from = 0;
  if (!dayStart(day, from)) return fail("日期应为 YYYY-MM-DD：" + day);
  const std::int64_t to = from + ledger::kDayMs;
  LedgerDay out;
  out.day = ledger::platformDate(from);
  // Both sides are starts of platform days, so equality means the same day whatever the time in
  // nowMs.
  out.today = from == ledger::platformDayStart(nowMs);
  out.dropped = dropped;
  auto totals = store.totals(from, to);
  if (!totals) return fail(kUnavailable + totals.error());
  out.totals = *totals;
  auto models = store.byModel(from, to);
  if (!models) return fail(kUnavailable + models.error());
  // latest() is not given the day's range, so its records would be wrong under another day;
  // `recent` stays empty there.
  if (out.today) {
    auto latest = store.latest(kRecentShown);
    if (!latest) return fail(kUnavailable + latest.error());
    out.recent = std::move(*latest);
  }
  auto events = store.events(from, to);
  if (!events) return fail(kUnavailable + events.error());
  out.byModel = fold(std::move(*models), kModelsShown);
  // Reversed to put the newest first, which relies on the store giving events oldest first.
  out.events.assign(events->rbegin(), events->rend());
  return out;
}

Result<LedgerDay> ledgerToday(ledger::Store& store, std::int64_t nowMs, std::uint64_t dropped) {
  return ledgerDay(store, ledger::platformDate(nowMs), nowMs, dropped);
}

Result<LedgerHistory> ledgerHistory(ledger::Store& store, std::int64_t nowMs, int days) {
  // 0 or less becomes 1, and 3650 becomes 366, which bounds the number of queries below.
  days = std::clamp(days, 1, kHistoryMaxDays);
  const std::int64_t today = ledger::platformDayStart(nowMs);
  LedgerHistory out;
  out.today = ledger::platformDate(nowMs);
  out.days.reserve(static_cast<std::size_t>(days));
  // Counts down to get the oldest first: for 3 days, i is 2, 1, 0, so today comes last.
  for (int i = days - 1; i >= 0; --i) {
    const std::int64_t from = today - i * ledger::kDayMs;
    auto t = store.totals(from, from + ledger::kDayMs);
    if (!t) return fail(kUnavailable + t.error());
    out.days.push_back({ledger::platformDate(from), *t});
  }
  return out;
}

Result<std::string> ledgerCsv(ledger::Store& store, const std::string& from, const std::string& to) {
  std::int64_t first = 0, last = 0;
  if (!dayStart(from, first)) return fail("日期应为 YYYY-MM-DD：" + from);
  if (!dayStart(to, last)) return fail("日期应为 YYYY-MM-DD：" + to);
  if (last < first) return fail("结束日期早于开始日期");
  // Both ends are included: a difference of 365 days is 366 days of output and passes, while 366
  // is refused.
  if ((last - first) / ledger::kDayMs >= kHistoryMaxDays)
    return fail("一次最多导出 " + std::to_string(kHistoryMaxDays) + " 天");

  // The byte order mark lets spreadsheet programs read the names as UTF-8.
  std::string out = "\xEF\xBB\xBF" "date,model,requests,prompt_tokens,completion_tokens,unreported_requests\r\n";
  // Only the model name is free text and needs csvCell; the other cells are dates and digits.
  const auto line = [&out](const std::string& day, const std::string& model, const ledger::Totals& t) {
    out += day + "," + csvCell(model) + "," + std::to_string(t.requests) + "," + std::to_string(t.promptTokens) +
           "," + std::to_string(t.completionTokens) + "," + std::to_string(t.unknownUsage) + "\r\n";
  };
  for (std::int64_t d = first; d <= last; d += ledger::kDayMs) {
    auto models = store.byModel(d, d + ledger::kDayMs);
    if (!models) return fail(kUnavailable + models.error());
    const std::string day = ledger::platformDate(d);
    FoldedModels f = fold(std::move(*models), kCsvModelsPerDay);
    for (const auto& m : f.shown) line(day, m.model.empty() ? "(未知)" : m.model, m.totals);
    // Keeps the day's lines adding up to its full totals when models were folded.
    if (f.folded > 0) line(day, "(其他 " + std::to_string(f.folded) + " 个模型)", f.rest);
  }
  return out;
}

}  // namespace orvane::app
