/*
 * Carries the lending plan between the runner's types and the page's JSON, in both directions.
 * Writing flattens the settings, the current decision and today's count into one object. Reading
 * checks every given field first and changes nothing itself: it returns a function that lays the
 * accepted values over whatever settings it is handed later. Fields that were not given stay empty
 * optionals up to that point, which is how they keep their saved values.
 */
#include "app/plan_view.h"

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "lending/wording.h"

namespace orvane::app {
namespace {

using Json = nlohmann::json;

// A whole number from lo to hi under `key`, when present.
template <class T>
Result<void> wholeIn(const Json& obj, const char* key, std::int64_t lo, std::int64_t hi, T& out, const char* message) {
  // An absent key counts as success and leaves `out` untouched, so the caller must tell absent
  // from given.
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  // Refuses 5.0 as well as text and null, since the parser stores 5.0 as a floating-point number.
  if (!it->is_number_integer()) return fail(message);
  auto v = it->get<std::int64_t>();
  // Also catches integers too large for int64: 18446744073709551615 is read as -1, below every
  // `lo` used here.
  if (v < lo || v > hi) return fail(message);
  out = static_cast<T>(v);
  return {};
}

// Writes an explicit null for no value, so the key is present either way.
void optionalNumber(json::Writer& w, const char* key, const std::optional<std::int64_t>& v) {
  w.key(key);
  if (v) w.number(*v);
  else w.null();
}

}  // namespace

std::string planViewJson(const lending::LendingView& v) {
  const lending::PlanSettings& s = v.plan;
  json::Writer w;
  w.beginObject().key("hours").beginArray();
  for (const auto& win : s.windows) w.string(lending::windowText(win));
  w.endArray();
  w.key("zone").string(s.zone);
  w.key("daily_tokens").number(s.dailyTokens);
  w.key("quota_refusals").number(s.quotaRefusals);
  w.key("quota_minutes").number(s.quotaMinutes);
  w.key("cooldown_minutes").number(s.cooldownMinutes);
  w.key("keep_days").number(s.keepDays);
  w.key("version").string(v.planVersion);
  w.key("error").string(v.planError);
  // The zone the hours are read in, as a name and as the offset now.
  w.key("zone_in_force").string(v.zone.name()).key("zone_label").string(v.zone.label(v.nowMs));
  w.key("machine_zone").string(v.machineZone.name());
  w.key("state").beginObject().key("lend").boolean(v.decision.lend);
  w.key("reason").string(lending::reasonKey(v.decision.reason)).key("detail").string(v.detail);
  // lendsAtMs takes precedence; untilMs is used only when it is empty, and null is written when
  // both are.
  optionalNumber(w, "until_ms", v.decision.lendsAtMs ? v.decision.lendsAtMs : v.decision.untilMs);
  w.endObject();
  w.key("today").beginObject().key("tokens").number(v.count.tokens);
  w.key("estimated").number(v.count.estimated).key("unreported").number(v.count.unreported);
  w.key("counted_from_ms").number(v.count.fromMs).key("whole_day").boolean(v.countWholeDay);
  w.key("day_zone").string("UTC+8").endObject();
  w.key("ledger").boolean(v.ledgerOpen);
  w.key("now_ms").number(v.nowMs);
  w.endObject();
  return w.take();
}

Result<PlanEditRequest> parsePlanEdit(const std::string& text) {
  // Exceptions are turned off, so malformed text comes back as a discarded value and gets the same
  // message as a non-object.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("出租计划应为 JSON 对象");
  PlanEditRequest out;
  // A version that is not text is treated as absent, not as an error.
  if (auto it = j.find("version"); it != j.end() && it->is_string()) out.version = it->get<std::string>();
  // Checked here, before the file's lock is taken: a mistyped field never
  // costs the seller an edit made elsewhere meanwhile.
  std::optional<std::vector<lending::LendWindow>> windows;
  if (auto it = j.find("hours"); it != j.end()) {
    if (!it->is_array()) return fail("出租时段应为列表，每项格式为 HH:MM-HH:MM");
    // Set even for an empty list: "hours": [] clears the windows when applied, while a missing key
    // leaves them alone.
    windows.emplace();
    for (const auto& h : *it) {
      if (!h.is_string()) return fail("出租时段格式应为 HH:MM-HH:MM");
      auto w = lending::parseWindow(h.get<std::string>());
      if (!w) return fail(w.error());
      windows->push_back(*w);
    }
  }
  std::optional<std::string> zone;
  if (auto it = j.find("zone"); it != j.end()) {
    if (!it->is_string()) return fail("时区应为文字，例如 Asia/Shanghai");
    zone = it->get<std::string>();
    // Empty text skips the lookup and is stored as given; any other name must be one that
    // Zone::named accepts.
    if (!zone->empty()) {
      if (auto z = lending::Zone::named(*zone); !z) return fail(z.error());
    }
  }
  // The numbers given, read once and applied over the file as it is when saved.
  std::optional<std::int64_t> daily, refusals, minutes, cooldown, keep;
  auto read = [&j](const char* key, std::int64_t lo, std::int64_t hi, const char* message,
                   std::optional<std::int64_t>& into) -> Result<void> {
    // Without this return, wholeIn would succeed on a missing key and `into` would become 0,
    // overwriting the saved setting.
    if (j.find(key) == j.end()) return {};
    std::int64_t v = 0;
    if (auto r = wholeIn(j, key, lo, hi, v, message); !r) return r;
    into = v;
    return {};
  };
  // The list is built before the loop starts, so all five reads run, and the first failure in this
  // order is the one reported.
  for (auto r : {read("daily_tokens", 0, INT64_MAX, "每日 token 上限应为不小于 0 的整数（0 为不限）", daily),
                 read("quota_refusals", 0, 1000, "额度保护次数应为 0 到 1000 的整数", refusals),
                 read("quota_minutes", 1, 1440, "额度保护时长应为 1 到 1440 分钟", minutes),
                 read("cooldown_minutes", 1, 10080, "冷却时长应为 1 到 10080 分钟", cooldown),
                 read("keep_days", 0, 3650, "账本保留天数应为 0 到 3650 的整数", keep)}) {
    if (!r) return fail(r.error());
  }
  // Captures by copy because the function runs after this call has returned, when references to
  // these locals would dangle.
  out.apply = [=](lending::PlanSettings s) -> Result<lending::PlanSettings> {
    if (windows) s.windows = *windows;
    if (zone) s.zone = *zone;
    if (daily) s.dailyTokens = *daily;
    // The narrowing casts lose nothing: the ranges checked above end at 10080 or lower.
    if (refusals) s.quotaRefusals = static_cast<int>(*refusals);
    if (minutes) s.quotaMinutes = static_cast<int>(*minutes);
    if (cooldown) s.cooldownMinutes = static_cast<int>(*cooldown);
    if (keep) s.keepDays = static_cast<int>(*keep);
    return s;
  };
  return out;
}

}  // namespace orvane::app
