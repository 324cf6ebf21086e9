#include "app/ledger_view.h"

#include "common/json_write.h"
#include "ledger/day.h"

namespace orvane::app {
namespace {

void optionalNumber(json::Writer& w, const char* key, const std::optional<std::int64_t>& v) {
  w.key(key);
  if (v) w.number(*v);
  else w.null();
}

}  // namespace

Result<std::string> ledgerViewJson(ledger::Store& store, std::int64_t nowMs, std::uint64_t dropped) {
  const std::int64_t from = ledger::platformDayStart(nowMs), to = from + ledger::kDayMs;
  auto totals = store.totals(from, to);
  if (!totals) return fail("账本不可用：" + totals.error());
  auto models = store.byModel(from, to);
  if (!models) return fail("账本不可用：" + models.error());
  auto recent = store.latest(kRecentShown);
  if (!recent) return fail("账本不可用：" + recent.error());
  auto events = store.events(from, to);
  if (!events) return fail("账本不可用：" + events.error());

  json::Writer w;
  w.beginObject().key("day").string(ledger::platformDate(nowMs));
  w.key("requests").number(totals->requests).key("prompt_tokens").number(totals->promptTokens);
  w.key("completion_tokens").number(totals->completionTokens).key("unknown_usage").number(totals->unknownUsage);
  w.key("dropped").number(dropped);
  w.key("by_model").beginArray();
  for (const auto& m : *models) {
    w.beginObject().key("model").string(m.model).key("requests").number(m.totals.requests);
    w.key("prompt_tokens").number(m.totals.promptTokens).key("completion_tokens").number(m.totals.completionTokens);
    w.endObject();
  }
  w.endArray().key("recent").beginArray();
  for (const auto& r : *recent) {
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

}  // namespace orvane::app
