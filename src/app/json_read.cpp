#include "app/json_read.h"

namespace orvane::app::jsonread {
namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when s[i] does not start one.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Outside strings an invalid byte is a syntax error either way, so replacing
// every invalid byte with U+FFFD only changes what strings decode to.
std::string withValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Folds one character of a key for comparison with an ASCII field name; the
// two non-ASCII letters that fold to ASCII letters are the long s and the
// Kelvin sign. Returns 0 for anything that can match no ASCII letter.
char32_t foldAt(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  }
  if (s.substr(i, 2) == "\xC5\xBF") {  // U+017F
    i += 2;
    return 's';
  }
  if (s.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
    i += 3;
    return 'k';
  }
  ++i;
  return 0;
}

}  // namespace

Result<Value> parse(std::string_view text, bool firstValueOnly) {
  std::string clean = withValidUtf8(text);
  Value out;
  nlohmann::detail::json_sax_dom_parser<Value> sax(out, false);
  bool ok = false;
  try {
    ok = Value::sax_parse(clean.begin(), clean.end(), &sax, nlohmann::detail::input_format_t::json, !firstValueOnly);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (ok && !sax.is_errored()) return out;
  // Parse again with exceptions on, only to get the reader's message.
  try {
    Value tmp;
    nlohmann::detail::json_sax_dom_parser<Value> sax2(tmp, true);
    Value::sax_parse(clean.begin(), clean.end(), &sax2, nlohmann::detail::input_format_t::json, !firstValueOnly);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return fail("invalid JSON");
}

bool keyMatches(std::string_view key, std::string_view field) {
  if (key == field) return true;
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    char32_t a = foldAt(key, i);
    char32_t b = foldAt(field, j);
    if (a == 0 || a != b) return false;
  }
  return i == key.size() && j == field.size();
}

const char* kindName(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

std::string typeError(const Value& v, std::string_view member, std::string_view want) {
  std::string s = "json: cannot decode ";
  s += kindName(v);
  if (v.is_number()) s += " " + v.dump();
  s += " into \"";
  s += member;
  s += "\" of type ";
  s += want;
  return s;
}

}  // namespace orvane::app::jsonread
