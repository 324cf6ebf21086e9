/*
 * Turns a typed window into minutes of the day and back. The text is first folded to ASCII, then
 * scanned, range-checked and reduced to a start and an end. parseWindow puts words to the fault
 * that readWindow gives as a value, and windowText writes a form the reader accepts.
 */
#include "lending/plan.h"

#include <cstdio>

namespace orvane::lending {
namespace {

constexpr int kDayMinutes = 1440;

}  // namespace

std::string plainAscii(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (c != ' ' && c != '\t') out.push_back(in[i] == '~' ? '-' : in[i]);
      ++i;
      continue;
    }
    // Three-byte UTF-8 sequences only; the forms below are all of that size.
    if (i + 2 < in.size() && (c & 0xF0) == 0xE0) {
      // Four bits of the first byte and six of each other one: EF BC 92 gives 0xFF12, which
      // becomes "2".
      unsigned cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(in[i + 1]) & 0x3F) << 6) |
                    (static_cast<unsigned char>(in[i + 2]) & 0x3F);
      if (cp >= 0xFF10 && cp <= 0xFF19) out.push_back(static_cast<char>('0' + (cp - 0xFF10)));
      else if (cp == 0xFF1A) out.push_back(':');
      else if (cp == 0xFF0F) out.push_back('/');
      else if (cp == 0xFF0C) out.push_back(',');
      else if (cp == 0xFF0D || cp == 0x2013 || cp == 0x2014 || cp == 0x2212 || cp == 0xFF5E || cp == 0x301C)
        out.push_back('-');
      else if (cp == 0x3000) {
        // an ideographic space
      } else out.append(in, i, 3);
      i += 3;
      continue;
    }
    // Bytes of two- and four-byte sequences pass through here one at a time, unchanged.
    out.push_back(in[i]);
    ++i;
  }
  return out;
}


std::optional<PlanFault> readWindow(const std::string& raw, LendWindow& out) {
  const std::string text = plainAscii(raw);
  int h1, m1, h2, m2;
  char tail;
  // The extra %c must stay unmatched: a fifth conversion means something follows the window. %2d
  // also takes one digit, so "8:00-9:30" reads.
  if (std::sscanf(text.c_str(), "%2d:%2d-%2d:%2d%c", &h1, &m1, &h2, &m2, &tail) != 4) return PlanFault::WindowForm;
  auto ok = [](int h, int m) { return (h >= 0 && h < 24 && m >= 0 && m < 60) || (h == 24 && m == 0); };
  if (!ok(h1, m1) || !ok(h2, m2)) return PlanFault::WindowRange;
  // 24:00 wraps to 0: "22:00-24:00" is stored as 1320 to 0, and "00:00-24:00" becomes 0 to 0,
  // refused below as the same time.
  LendWindow w{(h1 * 60 + m1) % kDayMinutes, (h2 * 60 + m2) % kDayMinutes};
  if (w.fromMinute == w.toMinute) return PlanFault::WindowSame;
  out = w;
  return std::nullopt;
}

Result<LendWindow> parseWindow(const std::string& text, const PlanWords& words) {
  LendWindow w;
  if (auto fault = readWindow(text, w)) return fail(words(*fault, {}));
  return w;
}

std::string windowText(const LendWindow& w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d-%02d:%02d", w.fromMinute / 60, w.fromMinute % 60, w.toMinute / 60,
                w.toMinute % 60);
  return buf;
}

}  // namespace orvane::lending
