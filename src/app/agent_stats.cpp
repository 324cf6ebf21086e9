/*
 * Turns the statistics reply into one AgentStats by walking the parsed JSON from the top down and
 * writing each value straight into the record being built. Objects go through `record`, arrays
 * through `list`, and leaves through a reader for their type. The path grows with each level, so
 * an error can name its place, such as by_day[2].requests. The first misfit travels back up
 * through every level and ends the decoding, and the half-filled record is then dropped. A missing
 * member keeps its default, so callers get a complete record or an error.
 */
#include "app/agent_stats.h"

#include <limits>

#include "app/json_read.h"

namespace orvane::app {
namespace {

using jsonread::Value;

// Each step succeeds or fails with the message of the first value that does
// not fit its field; decoding stops there.
using Ok = Result<void>;

// Holds no data, so one instance serves the whole walk. The scalar readers share a contract: null
// succeeds, `out` is written only after the type check, and a misfit leaves it untouched.
struct Decoder {
  static Ok mismatch(const Value& v, const std::string& path, const char* want) {
    return fail(jsonread::typeError(v, path, want));
  }

  // Null keeps what `out` already holds, 0 in a fresh record, so the result does not tell null
  // from a missing member.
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
    // Takes signed literals such as -3. Unsigned ones need the range check below before they can
    // be cast.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return Ok();
    }
    // Compared as unsigned, before the cast: 9223372036854775807 still fits, while
    // 9223372036854775808 falls through to the mismatch instead of turning negative.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v.get<std::uint64_t>());
      return Ok();
    }
    return mismatch(v, path, "int64");
  }

  // Unlike the integer readers, null clears the field here, so an unknown amount stays distinct
  // from 0. Whole numbers are accepted too: 3 is stored as 3.0.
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
      // At the top level the path is empty and the key stands alone, giving "today" and then
      // "today.requests" rather than ".today".
      if (auto r = member(k, val, path.empty() ? k : path + "." + k); !r) return r;
    }
    return Ok();
  }

  // Keeps null and empty apart: null leaves no value, while [] leaves a list with no elements.
  // `elem` fills one default-made item at a time and gets its indexed path.
  template <typename T, typename F>
  Ok list(const Value& v, std::optional<std::vector<T>>& out, const std::string& path, F&& elem) {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!v.is_array()) return mismatch(v, path, "array");
    // Starts a new list even if `out` already held one, so elements of two matching members are
    // never mixed.
    out.emplace();
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A null element succeeds without touching the item, so it is kept as a default entry and
      // the list is as long as the array.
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

// The lambda's key parameter must be called `k`, because ORV_FIELD reads that name and returns
// from the lambda it stands in.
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
      // Nested records test `k2` by hand: ORV_FIELD would compare the outer `k`, which is still
      // the key of the enclosing member. This record has no error count, so an "errors" member
      // here is ignored whatever its type.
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
      // For the third day, `p2` is "by_day[2]" and `p3` becomes "by_day[2].requests".
      return d.record(e, p2, [&](const std::string& k2, const Value& x, const std::string& p3) {
        if (jsonread::keyMatches(k2, "day")) return d.text(x, day.Day, p3);
        if (jsonread::keyMatches(k2, "requests")) return d.u64(x, day.Requests, p3);
        if (jsonread::keyMatches(k2, "tokens")) return d.u64(x, day.Tokens, p3);
        return Ok();
      });
    }))
    ORV_FIELD("keys", d.record(val, pth, [&](const std::string& k2, const Value& x, const std::string& p2) {
      // These counts are signed, so -1 is accepted here but fails for a request count. They are
      // stored apart from the top-level "keys_active", and neither is derived from the other.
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
      // The elements are plain texts, not objects: ["a", null] gives "a" and an empty string.
      return d.text(e, m, p2);
    }))
    return Ok();
  });
}

#undef ORV_FIELD

}  // namespace

Result<AgentStats> decodeAgentStats(std::string_view body) {
  auto v = jsonread::parse(body, true);
  if (!v) return fail(v.error());
  AgentStats out;
  Decoder d;
  // A body that is just null passes as an object without members and gives a record of defaults.
  if (auto r = decodeAll(d, *v, out); !r) return fail(r.error());
  return out;
}

}  // namespace orvane::app
