// Compact JSON writing with the exact escaping every file and message of the
// application shares: "<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029
// escaped, and each byte that is not valid UTF-8 written as \ufffd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::json {

// Appends `s` as a quoted, escaped JSON string.
void appendString(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Builds one compact JSON value; members are written in call order.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view v);
  Writer& boolean(bool v);
  Writer& number(std::int64_t v);
  Writer& number(std::uint64_t v);
  Writer& number(int v) { return number(static_cast<std::int64_t>(v)); }
  Writer& number(double v);
  Writer& null();
  // Inserts already-encoded JSON text as a value.
  Writer& raw(std::string_view encoded);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container
  bool afterKey_ = false;
};

}  // namespace orvane::json
