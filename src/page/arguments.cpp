/*
 * Turns a call's JSON into values the program can use, refusing wrong types before anything acts
 * on them. For ordinary calls, argumentList accepts the body's shape and textArguments then
 * flattens it to strings. For a plan edit, parsePlanEdit checks the fields it knows and returns a
 * function that lays just those over whatever settings it is later given.
 */
#include "page/arguments.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "lending/plan.h"
#include "lending/zone.h"

namespace orvane::page {
namespace {

using Json = nlohmann::json;

// A whole number from lo to hi under `key`, when present.
template <class T>
Result<void> wholeIn(const Json& obj, const char* key, std::int64_t lo, std::int64_t hi, T& out, const char* message) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  // A number written with a fraction is refused even when whole: 60.0 is a float to the parser.
  if (!it->is_number_integer()) return fail(message);
  // An unsigned number above INT64_MAX turns negative here and fails the lower bound, since the
  // ranges used below start at 0 or 1.
  auto v = it->get<std::int64_t>();
  if (v < lo || v > hi) return fail(message);
  out = static_cast<T>(v);
  return {};
}

}  // namespace

std::optional<app::jsonread::Value> argumentList(std::string_view body) {
  if (body.empty()) return app::jsonread::Value();
  auto read = app::jsonread::parse(body, false);
  // Valid JSON of another kind, such as an object or a bare number, is refused like broken text.
  if (!read || !(read->is_array() || read->is_null())) return std::nullopt;
  return std::move(*read);
}

std::size_t argumentCount(const app::jsonread::Value& list) { return list.is_array() ? list.size() : 0; }

std::optional<Args> textArguments(const app::jsonread::Value& list) {
  Args args;
  // ["a", null] gives "a" and ""; ["a", 3] gives no value at all, not a shortened list.
  for (std::size_t i = 0; i < argumentCount(list); ++i) {
    const auto& v = list[i];
    if (v.is_string()) {
      args.push_back(v.get<std::string>());
    } else if (v.is_null()) {
      args.emplace_back();
    } else {
      return std::nullopt;
    }
  }
  return args;
}

Result<PlanEditRequest> parsePlanEdit(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("出租计划应为 JSON 对象");
  PlanEditRequest out;
  // A version that is not a string counts as not given, rather than failing the edit.
  if (auto it = j.find("version"); it != j.end() && it->is_string()) out.version = it->get<std::string>();
  // Checked here, before the file's lock is taken: a mistyped field never
  // costs the seller an edit made elsewhere meanwhile.
  std::optional<std::vector<lending::LendWindow>> windows;
  if (auto it = j.find("hours"); it != j.end()) {
    if (!it->is_array()) return fail("出租时段应为列表，每项格式为 HH:MM-HH:MM");
    // Engaged even for an empty list: "hours": [] replaces the windows with none, while a missing
    // key leaves them as they are.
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
    // An empty zone skips the lookup, which would refuse it, and is stored as empty.
    if (!zone->empty()) {
      if (auto z = lending::Zone::named(*zone); !z) return fail(z.error());
    }
  }
  // The numbers given, read once and applied over the file as it is when saved.
  std::optional<std::int64_t> daily, refusals, minutes, cooldown, keep;
  auto read = [&j](const char* key, std::int64_t lo, std::int64_t hi, const char* message,
                   std::optional<std::int64_t>& into) -> Result<void> {
    if (j.find(key) == j.end()) return {};
    std::int64_t v = 0;
    if (auto r = wholeIn(j, key, lo, hi, v, message); !r) return r;
    into = v;
    return {};
  };
  // The whole list is evaluated, left to right, before the loop starts; with several bad numbers
  // the first in this order is reported.
  for (auto r : {read("daily_tokens", 0, INT64_MAX, "每日 token 上限应为不小于 0 的整数（0 为不限）", daily),
                 read("quota_refusals", 0, 1000, "额度保护次数应为 0 到 1000 的整数", refusals),
                 read("quota_minutes", 1, 1440, "额度保护时长应为 1 到 1440 分钟", minutes),
                 read("cooldown_minutes", 1, 10080, "冷却时长应为 1 到 10080 分钟", cooldown),
                 read("keep_days", 0, 3650, "账本保留天数应为 0 到 3650 的整数", keep)}) {
    if (!r) return fail(r.error());
  }
  // Captures by value, as it runs after this function's locals are gone. Fields not given stay as
  // they are in the settings passed in. The casts to int cannot overflow: the largest bound among
  // them is 10080.
  out.apply = [=](lending::PlanSettings s) -> Result<lending::PlanSettings> {
    if (windows) s.windows = *windows;
    if (zone) s.zone = *zone;
    if (daily) s.dailyTokens = *daily;
    if (refusals) s.quotaRefusals = static_cast<int>(*refusals);
    if (minutes) s.quotaMinutes = static_cast<int>(*minutes);
    if (cooldown) s.cooldownMinutes = static_cast<int>(*cooldown);
    if (keep) s.keepDays = static_cast<int>(*keep);
    return s;
  };
  return out;
}

}  // namespace orvane::page
