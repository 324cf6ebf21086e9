/*
 * Writes JSON text straight into a string, with no tree in between. appendString does the escaping
 * for keys, string values and quote. Writer calls beforeValue ahead of each key, value or opening
 * bracket, and that one place decides on commas from a stack with one flag per open container. The
 * caller must keep begin and end calls paired and follow each key with one value, as nothing here
 * checks it.
 */
#include "common/json_write.h"

#include <cmath>
#include <cstdio>

#include "common/utf8.h"

namespace orvane::json {
namespace {

// Printable ASCII that stands for itself inside a JSON string.
struct PlainTable {
  // Bytes from 0x80 up stay false, so a run stops there and appendString checks them as UTF-8.
  bool v[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) v[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainTable kPlain;
inline bool plain(unsigned char c) { return kPlain.v[c]; }

}  // namespace

void appendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes (all of a base64 body piece) are copied at once.
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8::sequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendString(out, s);
  return out;
}

// A value right after its key takes no comma, since the key already placed one. Otherwise the
// innermost flag tells whether this is the first member. At the top level the stack is empty and
// nothing is written.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  // Must run before the push, so that the comma is decided by the outer container and not by the
  // new one.
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
Writer& Writer::endObject() {
  out_.push_back('}');
  // Needs an open container: pop_back on an empty vector is undefined.
  first_.pop_back();
  return *this;
}
Writer& Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  beforeValue();
  appendString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}
Writer& Writer::string(std::string_view v) {
  beforeValue();
  appendString(out_, v);
  return *this;
}
Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::number(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::number(std::uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::number(double v) {
  beforeValue();
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  // Shortest text that reads back as the same double.
  char buf[32];
  // 12.5 fails with one and two digits and stops at three; 17 digits are enough for any IEEE
  // double.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  out_ += buf;
  return *this;
}
Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}
// The text goes in unchecked and unescaped, so it must be one complete JSON value.
Writer& Writer::raw(std::string_view encoded) {
  beforeValue();
  out_.append(encoded);
  return *this;
}

}  // namespace orvane::json
