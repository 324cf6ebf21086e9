/*
 * Turns arbitrary text into one quoted CSV cell in three passes: replace bad bytes and controls,
 * look for formula starts, then quote. The formula check runs on the cleaned text, because that is
 * what the spreadsheet will see.
 */
#include "app/csv_cell.h"

#include <cstdint>

namespace orvane::app {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `s[i]` and its code point; 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // C0, C1 and F5 upwards can start no valid sequence. For E2 82 AC, cp goes from 2 to 0x82 to
  // 0x20AC.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isControl(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

bool startsFormula(char c) { return c == '=' || c == '+' || c == '-' || c == '@'; }

// Where a spreadsheet may begin reading a new value inside one cell.
bool separates(char c) { return c == ' ' || c == ',' || c == ';' || c == '|' || c == ':' || c == '('; }

}  // namespace

std::string csvCell(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    // An invalid byte is skipped alone, so C3 41 becomes U+FFFD followed by "A"; a control is
    // replaced as one whole character.
    if (n == 0 || isControl(cp)) {
      clean += kReplacement;
      i += n == 0 ? 1 : n;
      continue;
    }
    clean.append(text.substr(i, n));
    i += n;
  }

  bool guard = false;
  for (std::size_t i = 0; i < clean.size() && !guard; ++i) {
    // "a -1" is guarded because the minus follows a space; "a-1" is not.
    guard = startsFormula(clean[i]) && (i == 0 || separates(clean[i - 1]));
  }

  std::string out = "\"";
  // Goes at the front of the cell even when the match lies further in.
  if (guard) out += '\'';
  for (char c : clean) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace orvane::app
