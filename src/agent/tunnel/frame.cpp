#include "agent/tunnel/frame.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/json_write.h"

namespace orvane::tunnel {
namespace {

void optString(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.key(key).string(v);
}

void headerObject(json::Writer& w, const std::vector<std::pair<std::string, std::string>>& headers) {
  w.beginObject();
  for (const auto& [name, value] : headers) w.key(name).string(value);
  w.endObject();
}

using Json = nlohmann::ordered_json;  // keeps the received order of "headers"

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "value";
    default: return "number";
  }
}

std::string typeError(std::string_view key, const char* want, const Json& got) {
  std::string e = "json: cannot decode ";
  e += typeName(got);
  e += " into frame field \"";
  e.append(key);
  e += "\" of type ";
  e += want;
  return e;
}

// A JSON null leaves a field empty, as an absent key does.
bool takeString(Json& v, std::string_view key, std::string& out, std::string* err) {
  if (v.is_null()) return true;
  if (!v.is_string()) {
    *err = typeError(key, "string", v);
    return false;
  }
  out = std::move(v.get_ref<std::string&>());
  return true;
}

}  // namespace

std::string encode(const Frame& f) {
  json::Writer w;
  w.beginObject();
  w.key("t").string(f.T);
  optString(w, "id", f.ID);
  optString(w, "method", f.Method);
  optString(w, "path", f.Path);
  optString(w, "query", f.Query);
  if (!f.Headers.empty()) {
    w.key("headers");
    headerObject(w, f.Headers);
  }
  optString(w, "body_b64", f.BodyB64);
  optString(w, "data_b64", f.DataB64);
  if (!f.UsageHint.empty()) w.key("usage_hint").raw(f.UsageHint);
  optString(w, "code", f.Code);
  optString(w, "message", f.Message);
  if (f.Heartbeat != 0) w.key("heartbeat_ms").number(f.Heartbeat);
  if (!f.Models.empty()) {
    w.key("models").beginArray();
    for (const auto& m : f.Models) w.string(m);
    w.endArray();
  }
  optString(w, "agent_version", f.Version);
  optString(w, "hostname", f.Hostname);
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

std::string encode(const HeadFrame& h) {
  json::Writer w;
  w.beginObject();
  w.key("t").string("head");
  w.key("id").string(h.ID);
  w.key("status").number(h.Status);
  w.key("headers");
  headerObject(w, h.Headers);
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

std::optional<Frame> decode(std::string_view message, std::string* err) {
  std::string scratch;
  if (!err) err = &scratch;
  Json doc;
  try {
    doc = Json::parse(message.begin(), message.end());
  } catch (const Json::exception& e) {
    *err = e.what();
    return std::nullopt;
  }
  if (!doc.is_object()) {
    *err = std::string("json: cannot decode ") + typeName(doc) + " into a frame object";
    return std::nullopt;
  }
  Frame f;
  for (auto& [key, v] : doc.items()) {
    bool ok = true;
    if (key == "t") ok = takeString(v, key, f.T, err);
    else if (key == "id") ok = takeString(v, key, f.ID, err);
    else if (key == "method") ok = takeString(v, key, f.Method, err);
    else if (key == "path") ok = takeString(v, key, f.Path, err);
    else if (key == "query") ok = takeString(v, key, f.Query, err);
    else if (key == "body_b64") ok = takeString(v, key, f.BodyB64, err);
    else if (key == "data_b64") ok = takeString(v, key, f.DataB64, err);
    else if (key == "code") ok = takeString(v, key, f.Code, err);
    else if (key == "message") ok = takeString(v, key, f.Message, err);
    else if (key == "agent_version") ok = takeString(v, key, f.Version, err);
    else if (key == "hostname") ok = takeString(v, key, f.Hostname, err);
    else if (key == "headers") {
      if (v.is_null()) continue;
      if (!v.is_object()) {
        *err = typeError(key, "object", v);
        return std::nullopt;
      }
      f.Headers.reserve(v.size());
      for (auto& [name, value] : v.items()) {
        std::string s;
        if (!takeString(value, "headers", s, err)) return std::nullopt;
        f.Headers.emplace_back(name, std::move(s));
      }
    } else if (key == "models") {
      if (v.is_null()) continue;
      if (!v.is_array()) {
        *err = typeError(key, "array", v);
        return std::nullopt;
      }
      f.Models.reserve(v.size());
      for (auto& m : v) {
        std::string s;
        if (!takeString(m, "models", s, err)) return std::nullopt;
        f.Models.push_back(std::move(s));
      }
    } else if (key == "heartbeat_ms") {
      if (v.is_null()) continue;
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          *err = "json: number out of range for frame field \"heartbeat_ms\"";
          return std::nullopt;
        }
        f.Heartbeat = static_cast<std::int64_t>(v.get<std::uint64_t>());
      } else if (v.is_number_integer()) {
        f.Heartbeat = v.get<std::int64_t>();
      } else {
        *err = typeError(key, "integer", v);
        return std::nullopt;
      }
    } else if (key == "usage_hint") {
      if (!v.is_null()) f.UsageHint = v.dump();
    }
    if (!ok) return std::nullopt;
  }
  return f;
}

}  // namespace orvane::tunnel
