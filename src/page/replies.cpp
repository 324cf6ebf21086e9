/*
 * Writes the controller's and the lending plan's values as JSON text. Each function builds its
 * object in one pass with its own json::Writer, so the order of the statements is the order of the
 * members, and the text is taken out only after every opened object and array is closed. The
 * helpers write members into an object the caller already has open. An absent number is written as
 * null, while some empty texts leave their member out.
 */
#include "page/replies.h"

#include "common/json_write.h"
#include "lending/plan.h"
#include "lending/rules.h"

namespace orvane::page {
namespace {

// The key is written either way, so the page can tell a missing figure (null) from a real zero
// (0).
void optionalNumber(json::Writer& w, const char* key, const std::optional<std::int64_t>& v) {
  w.key(key);
  if (v) w.number(*v);
  else w.null();
}

// Opens no object of its own: the four counts land beside the caller's members, in a day's object,
// a model's row and the folded row alike.
void totalsMembers(json::Writer& w, const ledger::Totals& t) {
  w.key("requests").number(t.requests).key("prompt_tokens").number(t.promptTokens);
  w.key("completion_tokens").number(t.completionTokens).key("unknown_usage").number(t.unknownUsage);
}

}  // namespace

std::string statusJson(const agent::Status& s) {
  json::Writer w;
  w.beginObject();
  w.key("online").boolean(s.Online);
  w.key("detail").string(s.Detail);
  // An empty text counts as unset and drops the member. token_invalid below appears only as true,
  // so a reader must take its absence as false.
  if (!s.LastErr.empty()) w.key("last_err").string(s.LastErr);
  if (!s.Since.empty()) w.key("since").string(s.Since);
  w.key("req_handled").number(s.ReqHandled);
  if (s.TokenInvalid) w.key("token_invalid").boolean(true);
  w.endObject();
  return w.take();
}

std::string infoJson(const app::Step0Info& info) {
  json::Writer w;
  w.beginObject().key("configured").boolean(info.Configured);
  if (!info.Username.empty()) w.key("username").string(info.Username);
  if (!info.Server.empty()) w.key("server").string(info.Server);
  w.key("has_key").boolean(info.HasKey).endObject();
  return w.take();
}

std::string ledgerDayJson(const app::LedgerDay& day) {
  json::Writer w;
  w.beginObject().key("day").string(day.day).key("today").boolean(day.today);
  totalsMembers(w, day.totals);
  w.key("dropped").number(day.dropped);
  w.key("by_model").beginArray();
  for (const auto& m : day.byModel.shown) {
    w.beginObject().key("model").string(m.model);
    totalsMembers(w, m.totals);
    w.endObject();
  }
  // The folded row follows the shown ones. With 3 models folded it starts {"model":"","others":3
  // and carries the totals in rest; with none folded there is no such row. Shown rows never have
  // "others", which tells the two kinds apart even if a shown model's name is empty.
  if (day.byModel.folded > 0) {
    w.beginObject().key("model").string("").key("others").number(static_cast<std::uint64_t>(day.byModel.folded));
    totalsMembers(w, day.byModel.rest);
    w.endObject();
  }
  w.endArray().key("recent").beginArray();
  for (const auto& r : day.recent) {
    w.beginObject().key("started_ms").number(r.startedMs).key("path").string(r.path).key("model").string(r.model);
    w.key("streamed").boolean(r.streamed).key("status").number(r.status).key("ending").string(r.ending);
    // The time to the head and the two token counts can lack a value and then read null; total_ms
    // is a number in every row.
    optionalNumber(w, "head_ms", r.headMs);
    w.key("total_ms").number(r.totalMs);
    optionalNumber(w, "prompt_tokens", r.promptTokens);
    optionalNumber(w, "completion_tokens", r.completionTokens);
    w.endObject();
  }
  w.endArray().key("events").beginArray();
  for (const auto& e : day.events) {
    w.beginObject().key("at_ms").number(e.atMs).key("kind").string(e.kind).key("detail").string(e.detail);
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

std::string ledgerHistoryJson(const app::LedgerHistory& history) {
  json::Writer w;
  w.beginObject().key("today").string(history.today).key("days").beginArray();
  for (const auto& d : history.days) {
    w.beginObject().key("day").string(d.day);
    totalsMembers(w, d.totals);
    w.endObject();
  }
  w.endArray().endObject();
  return w.take();
}

std::string planJson(const lending::LendingView& v) {
  const lending::PlanSettings& s = v.plan;
  json::Writer w;
  w.beginObject().key("hours").beginArray();
  // windowText turns each window into text, so "hours" is a list of strings, and [] when the plan
  // has no windows.
  for (const auto& win : s.windows) w.string(lending::windowText(win));
  w.endArray();
  w.key("zone").string(s.zone);
  w.key("daily_tokens").number(s.dailyTokens);
  w.key("quota_refusals").number(s.quotaRefusals);
  w.key("quota_minutes").number(s.quotaMinutes);
  w.key("cooldown_minutes").number(s.cooldownMinutes);
  w.key("keep_days").number(s.keepDays);
  w.key("version").string(v.planVersion);
  w.key("error").string(v.planError());
  // The zone the hours are read in, as a name and as the offset now.
  w.key("zone_in_force").string(v.zone.name()).key("zone_label").string(v.zone.label(v.nowMs));
  w.key("machine_zone").string(v.machineZone.name());
  // lend, reason and until_ms come from the decision, but detail comes from the view itself.
  w.key("state").beginObject().key("lend").boolean(v.decision.lend);
  w.key("reason").string(lending::reasonKey(v.decision.reason)).key("detail").string(v.detail);
  // lendsAtMs is preferred when it is set and untilMs stands in otherwise; with neither set the
  // member is null.
  optionalNumber(w, "until_ms", v.decision.lendsAtMs ? v.decision.lendsAtMs : v.decision.untilMs);
  w.endObject();
  w.key("today").beginObject().key("tokens").number(v.count.tokens);
  w.key("estimated").number(v.count.estimated).key("unreported").number(v.count.unreported);
  w.key("counted_from_ms").number(v.count.fromMs).key("whole_day").boolean(v.countWholeDay);
  // day_zone is a fixed text: it follows neither the plan's zone nor the zone in force written
  // above.
  w.key("day_zone").string("UTC+8").endObject();
  w.key("ledger").boolean(v.ledgerOpen);
  w.key("now_ms").number(v.nowMs);
  w.endObject();
  return w.take();
}

std::string runJson(const lending::RunFigures& f) {
  json::Writer w;
  w.beginObject().key("started_ms").number(f.startedMs).key("handled").number(f.handled);
  optionalNumber(w, "paused_at_ms", f.pausedAtMs);
  w.endObject();
  return w.take();
}

}  // namespace orvane::page
