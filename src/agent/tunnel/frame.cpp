#include "agent/tunnel/frame.h"

#include "common/base64.h"

#include <cstring>
#include <limits>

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

namespace {

// The head a chunk frame for `id` starts with, when `out` holds one already:
// its length, else 0. Only for ids that JSON writes unchanged, which every
// platform id is in practice.
std::size_t headIn(const std::string& out, std::string_view id) {
  static constexpr std::string_view kStart = "{\"t\":\"chunk\",\"id\":\"";
  static constexpr std::string_view kData = "\",\"data_b64\":\"";
  for (unsigned char c : id) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return 0;
  }
  std::string_view have = out;
  std::size_t len = kStart.size() + id.size() + kData.size();
  if (id.empty() || have.size() < len || !have.starts_with(kStart) ||
      have.substr(kStart.size(), id.size()) != id || have.substr(kStart.size() + id.size(), kData.size()) != kData)
    return 0;
  return len;
}

}  // namespace

void encodeChunk(std::string& out, std::string_view id, const char* data, std::size_t n) {
  std::size_t at = n > 0 ? headIn(out, id) : 0;
  if (at == 0) {
    out.clear();
    out += "{\"t\":\"chunk\"";
    if (!id.empty()) {
      out += ",\"id\":";
      json::appendString(out, id);
    }
    if (n == 0) {
      out += "}\n";
      return;
    }
    out += ",\"data_b64\":\"";
    at = out.size();
  }
  // The head stays from the frame before, and the size is changed rather
  // than cleared: only what the frame grows by is zero-filled before the
  // base64 overwrites it.
  std::size_t enc = base64::encodedSize(n);
  out.resize(at + enc + 3);
  base64::encodeTo(out.data() + at, data, n);
  std::memcpy(out.data() + at + enc, "\"}\n", 3);
}

}  // namespace orvane::tunnel
