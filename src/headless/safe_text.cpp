/*
 * Walks UTF-8 text by code point and replaces control characters, with "?" in plain text and with
 * escapes in JSON.
 */
#include "headless/safe_text.h"

#include <cstdio>

namespace orvane::headless {

std::string terminalText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  text::forEachCodePoint(s, [&](char32_t cp, std::string_view bytes) {
    if (cp == text::kInvalid || isControl(cp)) out += '?';
    else out += bytes;
  });
  return out;
}

std::string jsonControlsEscaped(std::string json) {
  std::string out;
  out.reserve(json.size());
  text::forEachCodePoint(json, [&](char32_t cp, std::string_view bytes) {
    if (cp != text::kInvalid && cp >= 0x20 && isControl(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out += bytes;
    }
  });
  return out;
}

}  // namespace orvane::headless
