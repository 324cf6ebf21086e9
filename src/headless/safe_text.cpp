#include "headless/safe_text.h"

#include <cstdio>

#include "common/utf8.h"

namespace orvane::headless {
namespace {

// Calls `each(cp, bytes)` for each code point of `s`; a byte that is not
// UTF-8 comes alone, as kInvalid (no code point has that value).
constexpr char32_t kInvalid = 0xFFFFFFFF;

template <class F>
void forEachCodePoint(std::string_view s, F&& each) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8::sequenceLength(s, i);
    if (n == 0) {
      each(kInvalid, s.substr(i, 1));
      ++i;
      continue;
    }
    each(utf8::decode(s, i, n), s.substr(i, n));
    i += n;
  }
}

// Replaces controls and invalid bytes with "?".
std::string withoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachCodePoint(s, [&](char32_t cp, std::string_view bytes) {
    if (cp == kInvalid || isControl(cp)) out += '?';
    else out += bytes;
  });
  return out;
}

bool formulaStart(char32_t cp) {
  return cp == '=' || cp == '+' || cp == '-' || cp == '@' || cp == 0xFF1D || cp == 0xFF0B || cp == 0xFF0D ||
         cp == 0xFF20;
}

bool space(char32_t cp) { return cp == ' ' || cp == 0xA0 || cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200A); }

}  // namespace

bool isControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string terminalText(std::string_view s) { return withoutControls(s); }

std::string jsonControlsEscaped(std::string json) {
  std::string out;
  out.reserve(json.size());
  forEachCodePoint(json, [&](char32_t cp, std::string_view bytes) {
    if (cp != kInvalid && cp >= 0x20 && isControl(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out += bytes;
    }
  });
  return out;
}

std::string csvCell(std::string_view raw) {
  const std::string s = withoutControls(raw);
  std::string guarded;
  guarded.reserve(s.size() + 2);
  bool pieceStart = true;       // at the cell's start or just after a separator
  std::size_t pieceAt = 0;      // where that piece begins in `guarded`
  forEachCodePoint(s, [&](char32_t cp, std::string_view bytes) {
    if (pieceStart && space(cp)) {
      guarded += bytes;
      return;
    }
    if (pieceStart && formulaStart(cp)) guarded.insert(pieceAt, "'");
    pieceStart = cp == ',' || cp == ';';
    guarded += bytes;
    pieceAt = guarded.size();
  });
  if (guarded.find_first_of(",;\"") == std::string::npos) return guarded;
  std::string out = "\"";
  for (char c : guarded) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace orvane::headless
