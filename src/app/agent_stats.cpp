#include "app/agent_stats.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "app/json_read.h"
#include "common/json_write.h"

namespace orvane::app {
namespace {

using jsonread::Value;

// Each step succeeds or fails with the message of the first value that does
// not fit its field; decoding stops there.
using Ok = Result<void>;

struct Decoder {
  static Ok mismatch(const Value& v, const std::string& path, const char* want) {
    return fail(jsonread::typeError(v, path, want));
  }

  Ok u64(const Value& v, std::uint64_t& out, const std::string& path) {
    if (v.is_null()) return Ok();
    // Only a literal without sign, fraction or exponent fits (the reader
    // gives such literals as unsigned numbers; "-0" arrives as signed).
    if (!v.is_number_unsigned()) return mismatch(v, path, "uint64");
    out = v.get<std::uint64_t>();
    return Ok();
  }

  Ok i64(const Value& v, std::int64_t& out, const std::string& path) {
    if (v.is_null()) return Ok();
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return Ok();
    }
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v.get<std::uint64_t>());
      return Ok();
    }
    return mismatch(v, path, "int64");
  }

  Ok amount(const Value& v, std::optional<double>& out, const std::string& path) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!v.is_number()) return mismatch(v, path, "float64");
    out = v.get<double>();
    return Ok();
  }

  Ok text(const Value& v, std::string& out, const std::string& path) {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return mismatch(v, path, "string");
    out = v.get<std::string>();
    return Ok();
  }

  // Calls `member(key, value, path)` for each member of an object; null
  // leaves the record as it is.
  template <typename F>
  Ok record(const Value& v, const std::string& path, F&& member) {
    if (v.is_null()) return Ok();
    if (!v.is_object()) return mismatch(v, path, "object");
    for (const auto& [k, val] : v.items()) {
      if (auto r = member(k, val, path.empty() ? k : path + "." + k); !r) return r;
    }
    return Ok();
  }

  template <typename T, typename F>
  Ok list(const Value& v, std::optional<std::vector<T>>& out, const std::string& path, F&& elem) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!v.is_array()) return mismatch(v, path, "array");
    out.emplace();
    for (std::size_t i = 0; i < v.size(); ++i) {
      T item{};
      if (auto r = elem(v[i], item, path + "[" + std::to_string(i) + "]"); !r) return r;
      out->push_back(std::move(item));
    }
    return Ok();
  }
};

// Member dispatch: the first field whose name matches the key gets the value;
// unknown keys are ignored.
#define ORV_FIELD(name, call) \
  if (jsonread::keyMatches(k, name)) return call;

Ok period(Decoder& d, const Value& v, AgentStats::PeriodStats& p, const std::string& path) {
  return d.record(v, path, [&](const std::string& k, const Value& val, const std::string& pth) {
    ORV_FIELD("requests", d.u64(val, p.Requests, pth))
    ORV_FIELD("prompt_tokens", d.u64(val, p.PromptTokens, pth))
    ORV_FIELD("completion_tokens", d.u64(val, p.CompletionTokens, pth))
    ORV_FIELD("cost_cny", d.amount(val, p.CostCny, pth))
    ORV_FIELD("errors", d.u64(val, p.Errors, pth))
    return Ok();
  });
}

Ok decodeAll(Decoder& d, const Value& v, AgentStats& s) {
  return d.record(v, "", [&](const std::string& k, const Value& val, const std::string& pth) {
    ORV_FIELD("today", period(d, val, s.Today, pth))
    ORV_FIELD("yesterday", d.record(val, pth, [&](const std::string& k2, const Value& x, const std::string& p2) {
      auto& y = s.Yesterday;
      if (jsonread::keyMatches(k2, "requests")) return d.u64(x, y.Requests, p2);
      if (jsonread::keyMatches(k2, "prompt_tokens")) return d.u64(x, y.PromptTokens, p2);
      if (jsonread::keyMatches(k2, "completion_tokens")) return d.u64(x, y.CompletionTokens, p2);
      if (jsonread::keyMatches(k2, "cost_cny")) return d.amount(x, y.CostCny, p2);
      return Ok();
    }))
    ORV_FIELD("week", period(d, val, s.Week, pth))
    ORV_FIELD("total", d.record(val, pth, [&](const std::string& k2, const Value& x, const std::string& p2) {
      auto& t = s.Total;
      if (jsonread::keyMatches(k2, "requests")) return d.u64(x, t.Requests, p2);
      if (jsonread::keyMatches(k2, "prompt_tokens")) return d.u64(x, t.PromptTokens, p2);
      if (jsonread::keyMatches(k2, "completion_tokens")) return d.u64(x, t.CompletionTokens, p2);
      return Ok();
    }))
    ORV_FIELD("by_day", d.list(val, s.ByDay, pth, [&](const Value& e, AgentStats::DayStats& day, const std::string& p2) {
      return d.record(e, p2, [&](const std::string& k2, const Value& x, const std::string& p3) {
        if (jsonread::keyMatches(k2, "day")) return d.text(x, day.Day, p3);
        if (jsonread::keyMatches(k2, "requests")) return d.u64(x, day.Requests, p3);
        if (jsonread::keyMatches(k2, "tokens")) return d.u64(x, day.Tokens, p3);
        return Ok();
      });
    }))
    ORV_FIELD("keys", d.record(val, pth, [&](const std::string& k2, const Value& x, const std::string& p2) {
      if (jsonread::keyMatches(k2, "active")) return d.i64(x, s.Keys.Active, p2);
      if (jsonread::keyMatches(k2, "total")) return d.i64(x, s.Keys.Total, p2);
      if (jsonread::keyMatches(k2, "used_today")) return d.i64(x, s.Keys.UsedToday, p2);
      return Ok();
    }))
    ORV_FIELD("codes", d.record(val, pth, [&](const std::string& k2, const Value& x, const std::string& p2) {
      if (jsonread::keyMatches(k2, "active")) return d.i64(x, s.Codes.Active, p2);
      if (jsonread::keyMatches(k2, "sold")) return d.i64(x, s.Codes.Sold, p2);
      return Ok();
    }))
    ORV_FIELD("models_top", d.list(val, s.ModelsTop, pth, [&](const Value& e, AgentStats::ModelUse& m, const std::string& p2) {
      return d.record(e, p2, [&](const std::string& k2, const Value& x, const std::string& p3) {
        if (jsonread::keyMatches(k2, "model")) return d.text(x, m.Model, p3);
        if (jsonread::keyMatches(k2, "requests")) return d.u64(x, m.Requests, p3);
        if (jsonread::keyMatches(k2, "tokens")) return d.u64(x, m.Tokens, p3);
        return Ok();
      });
    }))
    ORV_FIELD("top_keys", d.list(val, s.TopKeys, pth, [&](const Value& e, AgentStats::KeyUse& ku, const std::string& p2) {
      return d.record(e, p2, [&](const std::string& k2, const Value& x, const std::string& p3) {
        if (jsonread::keyMatches(k2, "tail")) return d.text(x, ku.Tail, p3);
        if (jsonread::keyMatches(k2, "label")) return d.text(x, ku.Label, p3);
        if (jsonread::keyMatches(k2, "requests")) return d.u64(x, ku.Requests, p3);
        if (jsonread::keyMatches(k2, "tokens")) return d.u64(x, ku.Tokens, p3);
        return Ok();
      });
    }))
    ORV_FIELD("keys_active", d.i64(val, s.KeysActive, pth))
    ORV_FIELD("codes_active", d.i64(val, s.CodesActive, pth))
    ORV_FIELD("models", d.list(val, s.Models, pth, [&](const Value& e, std::string& m, const std::string& p2) {
      return d.text(e, m, p2);
    }))
    return Ok();
  });
}

#undef ORV_FIELD

// A number as JavaScript would print it: plain digits from 1e-6 up to 1e21,
// exponent form outside, always the shortest text that reads back the same.
std::string amountText(double v) {
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // "1e-07" reads as "1e-7".
    auto n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

void writeAmount(json::Writer& w, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) {
    w.raw(amountText(*v));
  } else {
    w.null();
  }
}

}  // namespace

Result<AgentStats> decodeAgentStats(std::string_view body) {
  auto v = jsonread::parse(body, true);
  if (!v) return fail(v.error());
  AgentStats out;
  Decoder d;
  if (auto r = decodeAll(d, *v, out); !r) return fail(r.error());
  return out;
}

std::string agentStatsJson(const AgentStats& s) {
  json::Writer w;
  w.beginObject();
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
  w.key("by_day");
  if (s.ByDay) {
    w.beginArray();
    for (const auto& d : *s.ByDay) {
      w.beginObject().key("day").string(d.Day).key("requests").number(d.Requests).key("tokens").number(d.Tokens).endObject();
    }
    w.endArray();
  } else {
    w.null();
  }
  w.key("keys").beginObject();
  w.key("active").number(s.Keys.Active).key("total").number(s.Keys.Total).key("used_today").number(s.Keys.UsedToday);
  w.endObject();
  w.key("codes").beginObject().key("active").number(s.Codes.Active).key("sold").number(s.Codes.Sold).endObject();
  w.key("models_top");
  if (s.ModelsTop) {
    w.beginArray();
    for (const auto& m : *s.ModelsTop) {
      w.beginObject().key("model").string(m.Model).key("requests").number(m.Requests).key("tokens").number(m.Tokens).endObject();
    }
    w.endArray();
  } else {
    w.null();
  }
  w.key("top_keys");
  if (s.TopKeys) {
    w.beginArray();
    for (const auto& k : *s.TopKeys) {
      w.beginObject().key("tail").string(k.Tail).key("label").string(k.Label);
      w.key("requests").number(k.Requests).key("tokens").number(k.Tokens).endObject();
    }
    w.endArray();
  } else {
    w.null();
  }
  w.key("keys_active").number(s.KeysActive);
  w.key("codes_active").number(s.CodesActive);
  w.key("models");
  if (s.Models) {
    w.beginArray();
    for (const auto& m : *s.Models) w.string(m);
    w.endArray();
  } else {
    w.null();
  }
  w.endObject();
  return w.take();
}

}  // namespace orvane::app
