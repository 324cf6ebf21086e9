#include "app/plan_view.h"

#include <nlohmann/json.hpp>

#include "common/json_write.h"

namespace orvane::app {
namespace {

using Json = nlohmann::json;

// A whole number from lo to hi under `key`, when present.
template <class T>
Result<void> wholeIn(const Json& obj, const char* key, std::int64_t lo, std::int64_t hi, T& out, const char* message) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_number_integer()) return fail(message);
  auto v = it->get<std::int64_t>();
  if (v < lo || v > hi) return fail(message);
  out = static_cast<T>(v);
  return {};
}

}  // namespace

std::string planViewJson(const ledger::PlanSettings& s, const ledger::PlanDecision& state) {
  json::Writer w;
  w.beginObject().key("hours").beginArray();
  for (const auto& win : s.windows) w.string(ledger::windowText(win));
  w.endArray();
  w.key("daily_tokens").number(s.dailyTokens);
  w.key("quota_refusals").number(s.quotaRefusals);
  w.key("quota_minutes").number(s.quotaMinutes);
  w.key("cooldown_minutes").number(s.cooldownMinutes);
  w.key("keep_days").number(s.keepDays);
  w.key("state").beginObject().key("lend").boolean(state.lend).key("reason").string(state.reason);
  w.key("detail").string(state.detail).key("until_ms");
  if (state.untilMs) w.number(*state.untilMs);
  else w.null();
  w.endObject().endObject();
  return w.take();
}

Result<ledger::PlanSettings> editPlan(const ledger::PlanSettings& base, const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("出租计划应为 JSON 对象");
  ledger::PlanSettings s = base;
  if (auto it = j.find("hours"); it != j.end()) {
    if (!it->is_array()) return fail("出租时段应为列表，每项格式为 HH:MM-HH:MM");
    s.windows.clear();
    for (const auto& h : *it) {
      ledger::LendWindow w;
      if (!h.is_string() || !ledger::parseWindow(h.get<std::string>(), w))
        return fail("出租时段格式应为 HH:MM-HH:MM");
      s.windows.push_back(w);
    }
  }
  for (auto r : {wholeIn(j, "daily_tokens", 0, INT64_MAX, s.dailyTokens, "每日 token 上限应为不小于 0 的整数"),
                 wholeIn(j, "quota_refusals", 0, 1000, s.quotaRefusals, "额度保护次数应为 0 到 1000 的整数"),
                 wholeIn(j, "quota_minutes", 1, 1440, s.quotaMinutes, "额度保护时长应为 1 到 1440 分钟"),
                 wholeIn(j, "cooldown_minutes", 1, 10080, s.cooldownMinutes, "冷却时长应为 1 到 10080 分钟"),
                 wholeIn(j, "keep_days", 0, 3650, s.keepDays, "账本保留天数应为 0 到 3650 的整数")}) {
    if (!r) return fail(r.error());
  }
  return s;
}

}  // namespace orvane::app
