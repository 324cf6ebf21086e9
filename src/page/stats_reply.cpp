// The platform's statistics as the page reads them: what the platform sent,
// member for member.
#include "page/replies.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "common/json_write.h"

namespace orvane::page {
namespace {

using app::AgentStats;

// A number as JavaScript would print it: plain digits from 1e-6 up to 1e21,
// exponent form outside, always the shortest text that reads back the same.
std::string amountText(double v) {
  // 64 bytes hold every case, so the result's error code is not looked at: fixed form stays below
  // 1e21, at most 21 digits before the point, and small values add only a few leading zeros to
  // their significant digits.
  char buf[64];
  double a = std::fabs(v);
  // Zero is kept out by name, since it is below 1e-6 and would otherwise print as "0e+00" instead
  // of "0".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // "1e-07" reads as "1e-7".
    auto n = s.size();
    // to_chars writes at least two exponent digits. In "1.5e-07" the 'e' is fourth from the end
    // and the erased '0' second from the end, leaving "1.5e-7"; "1e-10" has a '1' there and stays.
    // Positive exponents start at 21 and need no trimming.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// JSON has no text for NaN or infinity, so they become null just as a missing amount does.
void writeAmount(json::Writer& w, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) {
    w.raw(amountText(*v));
  } else {
    w.null();
  }
}

// `key`, then the list with `each` writing one item, or null when there is
// no list.
template <class T, class Each>
void listOrNull(json::Writer& w, const char* key, const std::optional<std::vector<T>>& list, Each each) {
  // An empty list gives [] and a missing one null, so the page can tell them apart. The callback
  // must write exactly one value per item.
  w.key(key);
  if (!list) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& item : *list) each(item);
  w.endArray();
}

}  // namespace

std::string statsJson(const AgentStats& s) {
  json::Writer w;
  w.beginObject();
  // Serves today and week, which share all five members. Yesterday has no errors and total has
  // neither cost nor errors, so those two are written out by hand below.
  auto period = [&](const char* key, const AgentStats::PeriodStats& p) {
    w.key(key).beginObject();
    w.key("requests").number(p.Requests);
    w.key("prompt_tokens").number(p.PromptTokens);
    w.key("completion_tokens").number(p.CompletionTokens);
    w.key("cost_cny");
    writeAmount(w, p.CostCny);
    w.key("errors").number(p.Errors);
    w.endObject();
  };
  period("today", s.Today);
  w.key("yesterday").beginObject();
  w.key("requests").number(s.Yesterday.Requests);
  w.key("prompt_tokens").number(s.Yesterday.PromptTokens);
  w.key("completion_tokens").number(s.Yesterday.CompletionTokens);
  w.key("cost_cny");
  writeAmount(w, s.Yesterday.CostCny);
  w.endObject();
  period("week", s.Week);
  w.key("total").beginObject();
  w.key("requests").number(s.Total.Requests);
  w.key("prompt_tokens").number(s.Total.PromptTokens);
  w.key("completion_tokens").number(s.Total.CompletionTokens);
  w.endObject();
  listOrNull(w, "by_day", s.ByDay, [&w](const AgentStats::DayStats& d) {
    w.beginObject().key("day").string(d.Day).key("requests").number(d.Requests).key("tokens").number(d.Tokens);
    w.endObject();
  });
  w.key("keys").beginObject();
  w.key("active").number(s.Keys.Active).key("total").number(s.Keys.Total).key("used_today").number(s.Keys.UsedToday);
  w.endObject();
  w.key("codes").beginObject().key("active").number(s.Codes.Active).key("sold").number(s.Codes.Sold).endObject();
  listOrNull(w, "models_top", s.ModelsTop, [&w](const AgentStats::ModelUse& m) {
    w.beginObject().key("model").string(m.Model).key("requests").number(m.Requests).key("tokens").number(m.Tokens);
    w.endObject();
  });
  listOrNull(w, "top_keys", s.TopKeys, [&w](const AgentStats::KeyUse& k) {
    w.beginObject().key("tail").string(k.Tail).key("label").string(k.Label);
    w.key("requests").number(k.Requests).key("tokens").number(k.Tokens).endObject();
  });
  // These two are top-level figures with fields of their own, written apart from the "active"
  // members inside "keys" and "codes".
  w.key("keys_active").number(s.KeysActive);
  w.key("codes_active").number(s.CodesActive);
  listOrNull(w, "models", s.Models, [&w](const std::string& m) { w.string(m); });
  w.endObject();
  return w.take();
}

}  // namespace orvane::page
