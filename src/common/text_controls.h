// The characters no text from outside may carry to a reader: C0, DEL, C1
// (U+0080–U+009F, which some terminals read as ESC sequences: U+009B CSI,
// U+009D OSC) and the invisible direction controls that reorder what a
// reader sees (U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069).
// Bytes that are not UTF-8 count as controls too.
#pragma once

#include <string_view>

#include "common/utf8.h"

namespace orvane::text {

inline bool isControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Stands for a byte that is not UTF-8 in forEachCodePoint (no code point has
// that value).
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Calls `each(cp, bytes)` for each code point of `s`; a byte that is not
// UTF-8 comes alone, as kInvalid.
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

}  // namespace orvane::text
