#include "app/ledger_view.h"

#include <algorithm>
#include <vector>

#include "common/csv_cell.h"
#include "common/json_write.h"
#include "ledger/day.h"

namespace orvane::app {
namespace {

constexpr const char* kUnavailable = "账本不可用：";

void optionalNumber(json::Writer& w, const char* key, const std::optional<std::int64_t>& v) {
  w.key(key);
  if (v) w.number(*v);
  else w.null();
}

void totalsMembers(json::Writer& w, const ledger::Totals& t) {
  w.key("requests").number(t.requests).key("prompt_tokens").number(t.promptTokens);
  w.key("completion_tokens").number(t.completionTokens).key("unknown_usage").number(t.unknownUsage);
}

// The first `shown` models as they come (largest first), then the rest as
// one line whose `folded` says how many models it holds.
struct Folded {
  std::vector<ledger::ModelTotals> shown;
  ledger::Totals rest;
  std::size_t folded = 0;
};

Folded fold(std::vector<ledger::ModelTotals> models, std::size_t shown) {
  Folded f;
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
  f.folded = models.size() - shown;
  models.resize(shown);
  f.shown = std::move(models);
  return f;
}

bool dayStart(const std::string& day, std::int64_t& start) { return ledger::parsePlatformDate(day, start); }

}  // namespace

Result<std::string> ledgerDayJson(ledger::Store& store, const std::string& day, std::int64_t nowMs,
                                  std::uint64_t dropped) {
  std::int64_t from = 0;
  if (!dayStart(day, from)) return fail("日期应为 YYYY-MM-DD：" + day);
  const std::int64_t to = from + ledger::kDayMs;
  const bool today = from == ledger::platformDayStart(nowMs);
  auto totals = store.totals(from, to);
  if (!totals) return fail(kUnavailable + totals.error());
  auto models = store.byModel(from, to);
  if (!models) return fail(kUnavailable + models.error());
  std::vector<ledger::Record> recent;
  if (today) {
    auto latest = store.latest(kRecentShown);
    if (!latest) return fail(kUnavailable + latest.error());
    recent = std::move(*latest);
  }
  auto events = store.events(from, to);
  if (!events) return fail(kUnavailable + events.error());

  json::Writer w;
  w.beginObject().key("day").string(ledger::platformDate(from)).key("today").boolean(today);
  totalsMembers(w, *totals);
  w.key("dropped").number(dropped);
  Folded byModel = fold(std::move(*models), kModelsShown);
  w.key("by_model").beginArray();
  for (const auto& m : byModel.shown) {
    w.beginObject().key("model").string(m.model);
    totalsMembers(w, m.totals);
    w.endObject();
  }
  if (byModel.folded > 0) {
    w.beginObject().key("model").string("").key("others").number(static_cast<std::uint64_t>(byModel.folded));
    totalsMembers(w, byModel.rest);
    w.endObject();
  }
  w.endArray().key("recent").beginArray();
  for (const auto& r : recent) {
    w.beginObject().key("started_ms").number(r.startedMs).key("path").string(r.path).key("model").string(r.model);
    w.key("streamed").boolean(r.streamed).key("status").number(r.status).key("ending").string(r.ending);
    optionalNumber(w, "head_ms", r.headMs);
    w.key("total_ms").number(r.totalMs);
    optionalNumber(w, "prompt_tokens", r.promptTokens);
    optionalNumber(w, "completion_tokens", r.completionTokens);
    w.endObject();
  }
  w.endArray().key("events").beginArray();
  // Newest first.
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    w.beginObject().key("at_ms").number(it->atMs).key("kind").string(it->kind).key("detail").string(it->detail);
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

Result<std::string> ledgerViewJson(ledger::Store& store, std::int64_t nowMs, std::uint64_t dropped) {
  return ledgerDayJson(store, ledger::platformDate(nowMs), nowMs, dropped);
}

Result<std::string> ledgerHistoryJson(ledger::Store& store, std::int64_t nowMs, int days) {
  days = std::clamp(days, 1, kHistoryMaxDays);
  const std::int64_t today = ledger::platformDayStart(nowMs);
  json::Writer w;
  w.beginObject().key("today").string(ledger::platformDate(nowMs)).key("days").beginArray();
  for (int i = days - 1; i >= 0; --i) {
    const std::int64_t from = today - i * ledger::kDayMs;
    auto t = store.totals(from, from + ledger::kDayMs);
    if (!t) return fail(kUnavailable + t.error());
    w.beginObject().key("day").string(ledger::platformDate(from));
    totalsMembers(w, *t);
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

Result<std::string> ledgerCsv(ledger::Store& store, const std::string& from, const std::string& to) {
  std::int64_t first = 0, last = 0;
  if (!dayStart(from, first)) return fail("日期应为 YYYY-MM-DD：" + from);
  if (!dayStart(to, last)) return fail("日期应为 YYYY-MM-DD：" + to);
  if (last < first) return fail("结束日期早于开始日期");
  if ((last - first) / ledger::kDayMs >= kHistoryMaxDays)
    return fail("一次最多导出 " + std::to_string(kHistoryMaxDays) + " 天");

  // The byte order mark lets spreadsheet programs read the names as UTF-8.
  std::string out = "\xEF\xBB\xBF" "date,model,requests,prompt_tokens,completion_tokens,unreported_requests\r\n";
  const auto line = [&out](const std::string& day, const std::string& model, const ledger::Totals& t) {
    out += day + "," + csvCell(model) + "," + std::to_string(t.requests) + "," + std::to_string(t.promptTokens) +
           "," + std::to_string(t.completionTokens) + "," + std::to_string(t.unknownUsage) + "\r\n";
  };
  for (std::int64_t d = first; d <= last; d += ledger::kDayMs) {
    auto models = store.byModel(d, d + ledger::kDayMs);
    if (!models) return fail(kUnavailable + models.error());
    const std::string day = ledger::platformDate(d);
    Folded f = fold(std::move(*models), kCsvModelsPerDay);
    for (const auto& m : f.shown) line(day, m.model.empty() ? "(未知)" : m.model, m.totals);
    if (f.folded > 0) line(day, "(其他 " + std::to_string(f.folded) + " 个模型)", f.rest);
  }
  return out;
}

}  // namespace orvane::app
