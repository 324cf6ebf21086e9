/*
 * Formats numbers and lays out the statistics table for a terminal. statsTable() turns the
 * account's figures into cells of text, measures them with displayWidth() and pads them into
 * columns, so cells with Chinese text line up with the rest. The number formats follow the rules
 * of JavaScript's toFixed and String, and toFixed() here is the base of the other formatters. No
 * state is kept between calls.
 */
#include "headless/figures.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "headless/cli_text.h"
#include "headless/safe_text.h"

namespace orvane::headless {
namespace {

constexpr const char* kNone = "–";  // en dash: no value

std::optional<double> count(std::uint64_t v) { return static_cast<double>(v); }

}  // namespace

// `width` is in display columns, not bytes. Text that is already as wide or wider comes back
// uncut, so it pushes the next column to the right.
std::string padRight(const std::string& s, std::size_t width) {
  std::size_t w = displayWidth(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string padLeft(const std::string& s, std::size_t width) {
  std::size_t w = displayWidth(s);
  return w >= width ? s : std::string(width - w, ' ') + s;
}

std::string fitWidth(const std::string& s, std::size_t width) {
  if (displayWidth(s) <= width) return s;
  if (width == 0) return "";
  // Whole characters only, then "…" (one column).
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    const std::string ch = s.substr(i, len);
    const std::size_t w = displayWidth(ch);
    // One column is kept for the "…". "中文字" takes 6 columns; fitted into 5 it becomes "中文…", since
    // the third character would pass the limit of 4.
    if (used + w > width - 1) break;
    out += ch;
    used += w;
    i += len;
  }
  return out + "…";
}

// printf prints the double's exact decimal digits far enough to see whether
// the part after `decimals` is below, at or above one half; the rounding is
// then done here, ties up, which is toFixed's rule (printf would tie to even).
std::string toFixed(double v, int decimals) {
  if (!std::isfinite(v)) return v != v ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
  if (v >= 1e21) {
    char big[64];
    std::snprintf(big, sizeof big, "%.17g", v);
    return big;
  }
  bool negative = std::signbit(v) && v != 0;
  double a = std::fabs(v);
  // Large enough for the 309 integer digits a double can have. They do occur, as only positive
  // values leave through the branch above.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals + 30, a);
  std::string s = buf;
  auto dot = s.find('.');
  // The digits to keep are joined without the point, so that a carry can run through both parts.
  // For 0.125 at two decimals they are "012" and the rest starts with 5, which gives 0.13; 1.005
  // is stored slightly below its name, its rest starts with 4, and it stays 1.00.
  std::string digits = s.substr(0, dot) + s.substr(dot + 1, static_cast<std::size_t>(decimals));
  std::string rest = s.substr(dot + 1 + static_cast<std::size_t>(decimals));
  bool up = !rest.empty() && rest[0] >= '5';
  if (up) {
    int i = static_cast<int>(digits.size()) - 1;
    for (; i >= 0; --i) {
      if (digits[static_cast<std::size_t>(i)] == '9') {
        digits[static_cast<std::size_t>(i)] = '0';
      } else {
        ++digits[static_cast<std::size_t>(i)];
        break;
      }
    }
    // The carry ran past the first digit: 9.5 at no decimals goes from "9" to "0" to "10". The
    // integer part is measured only after this, so it includes the new digit.
    if (i < 0) digits.insert(digits.begin(), '1');
  }
  std::size_t intLen = digits.size() - static_cast<std::size_t>(decimals);
  std::string out = digits.substr(0, intLen);
  if (decimals > 0) out += "." + digits.substr(intLen);
  // A value that rounds to zero loses its minus sign: -0.001 at two decimals is 0.00.
  bool zero = std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; });
  return (negative && !zero ? "-" : "") + out;
}

std::string fmtNum(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return kNone;
  // The unit is chosen before rounding: 12345 becomes 1.2万, and 99999999 is still below 1e8 and
  // becomes 10000.0万.
  if (*v >= 1e8) return toFixed(*v / 1e8, 2) + "亿";
  if (*v >= 1e4) return toFixed(*v / 1e4, 1) + "万";
  // Below 1e4 every count is an integer: JavaScript's String() of it.
  if (*v == std::floor(*v)) return toFixed(*v, 0);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v);  // shortest form, as String() gives
  return ec == std::errc() ? std::string(buf, end) : kNone;
}

std::string fmtCny(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return kNone;
  double x = *v;
  // Smaller amounts keep more decimals: 250.7 is ¥251, 2.5 is ¥2.50, 0.05 is ¥0.050. Zero falls
  // through to the last case and is ¥0.0000.
  if (x >= 1e4) return "¥" + toFixed(x / 1e4, 2) + "万";
  if (x >= 100) return "¥" + toFixed(x, 0);
  if (x >= 1) return "¥" + toFixed(x, 2);
  if (x >= 0.01) return "¥" + toFixed(x, 3);
  return "¥" + toFixed(x, 4);
}

std::string fmtCount(std::optional<double> v, Lang lang) {
  // Only whole numbers can be grouped by countText(), and the bound of 9e18 keeps the cast inside
  // the range of int64_t. 12345 is 12,345 in English and 1.2万 in Chinese.
  if (lang == Lang::Zh || !v || !std::isfinite(*v) || *v != std::floor(*v) || std::fabs(*v) >= 9e18) return fmtNum(v);
  return countText(static_cast<std::int64_t>(*v), lang);
}

std::string delta(double today, double yesterday, Lang lang) {
  if (yesterday > 0) {
    // Percent, with halves rounded up: 150 after 120 is +25%, 90 after 120 is −25%. The size is
    // taken without its sign, which is put in front separately. After a day of zero there is no
    // ratio, so the cases below use a word or a dash.
    double change = std::floor(std::fabs(today - yesterday) / yesterday * 100 + 0.5);
    return say(lang, Msg::StatsYesterday,
               {fmtCount(yesterday, lang), (today >= yesterday ? "+" : "\u2212") + toFixed(change, 0) + "%"});
  }
  if (today > 0) return say(lang, Msg::StatsYesterday, {"0", text(Msg::StatsNew, lang)});
  return "—";
}

// Decodes UTF-8 by the lead byte and counts two columns for the East Asian and emoji ranges, one
// for other characters. "中" is E4 B8 AD, which gives U+4E2D and so two columns.
std::size_t displayWidth(const std::string& s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      len = 2;
    }
    // A sequence cut off at the end of the string is decoded from the bytes that are there;
    // nothing is read past the end.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += len;
    if ((c & 0xC0) == 0x80) continue;  // stray continuation byte
    if (cp == 0x200B) continue;         // zero-width space
    bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x20000);
    width += wide ? 2 : 1;
  }
  return width;
}

std::string beijingToday() {
  // Shifting the time by eight hours and then reading it as UTC makes the result independent of
  // the machine's time zone: 17:00 UTC is already the next day in Beijing.
  std::time_t t = std::time(nullptr) + 8 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string statsTable(const app::AgentStats& s, const std::string& todayBeijing, Lang lang) {
  using Row = std::vector<std::string>;
  auto tok = [](const auto& period) {
    // Each part is converted before adding, so the sum can't wrap around as an integer would.
    return static_cast<double>(period.PromptTokens) + static_cast<double>(period.CompletionTokens);
  };
  auto plain = [](std::int64_t v) { return std::to_string(v); };
  auto num = [&](std::optional<double> v) { return fmtCount(v, lang); };
  auto t = [&](Msg m) { return std::string(text(m, lang)); };

  std::vector<Row> tiles = {
      {t(Msg::StatsTodayRequests), num(count(s.Today.Requests)),
       delta(static_cast<double>(s.Today.Requests), static_cast<double>(s.Yesterday.Requests), lang)},
      {t(Msg::StatsTodayTokens), num(tok(s.Today)),
       s.Today.Errors > 0 ? say(lang, Msg::StatsFailed, {num(count(s.Today.Errors))}) : t(Msg::StatsNoFailures)},
      {t(Msg::StatsTodayValue), fmtCny(s.Today.CostCny), t(Msg::StatsAtListPrice)},
      {t(Msg::StatsKeys), plain(s.Keys.Active), say(lang, Msg::StatsKeysUsed, {plain(s.Keys.UsedToday), plain(s.Keys.Total)})},
      {t(Msg::StatsCodes), plain(s.Codes.Active), say(lang, Msg::StatsSold, {plain(s.Codes.Sold)})},
      {t(Msg::StatsTotal), num(count(s.Total.Requests)), ""},
  };
  std::string week = say(lang, Msg::StatsWeekLine, {num(count(s.Week.Requests)), num(tok(s.Week)), fmtCny(s.Week.CostCny)});
  if (s.Week.Errors > 0) week += say(lang, Msg::StatsWeekFailed, {num(count(s.Week.Errors))});

  std::string out;
  auto line = [&](const std::string& text) {
    // Padding and empty last cells leave spaces at the end of a line; they are cut off here.
    std::string t = text;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    out += t + "\n";
  };
  std::size_t labelWidth = 0;
  // The label column is as wide as the longest label in this language plus two, so it has to be
  // measured before the first row is written.
  for (const auto& r : tiles) labelWidth = std::max(labelWidth, displayWidth(r[0]) + 2);
  for (const auto& r : tiles) line("  " + padRight(r[0], labelWidth) + padLeft(r[1], 10) + "   " + r[2]);

  line("");
  line(t(Msg::StatsWeek) + "   " + week);
  if (s.ByDay && !s.ByDay->empty()) {
    std::uint64_t scale = 1;
    for (const auto& d : *s.ByDay) scale = std::max(scale, d.Requests);
    for (const auto& d : *s.ByDay) {
      // The page's bar heights (percent of the largest day, at least 7, 2 for
      // none) drawn as up to 25 blocks.
      double pct = d.Requests > 0
                       ? std::max(7.0, std::floor(static_cast<double>(d.Requests) / static_cast<double>(scale) * 100 + 0.5))
                       : 2.0;
      // With 200 requests on the largest day, 200 gives 25 blocks and 30 gives 15 percent and 4
      // blocks. A day with 1 is raised to 7 percent and gets 2, so it remains visible; a day
      // without requests gets no bar.
      std::size_t blocks = d.Requests > 0 ? std::max<std::size_t>(1, static_cast<std::size_t>(pct / 4 + 0.5)) : 0;
      std::string bar;
      for (std::size_t i = 0; i < blocks; ++i) bar += "█";
      // Drops the year and its dash: "2024-03-09" is shown as "03-09". The comparison with today
      // below uses the full date.
      std::string day = terminalText(d.Day.size() > 5 ? d.Day.substr(5) : d.Day);
      std::string n = d.Requests > 0 ? num(count(d.Requests)) : "";
      line(std::string(d.Day == todayBeijing ? "› " : "  ") + padRight(day, 6) + padRight(bar, 26) + n);
    }
  }

  // Writes one titled list. Each row must have three cells, and all rows are measured before the
  // first is written.
  auto list = [&](Msg title, Msg empty, const std::vector<Row>& rows) {
    line("");
    line(say(lang, Msg::StatsLastWeek, {t(title)}));
    if (rows.empty()) {
      line("  " + t(empty));
      return;
    }
    std::size_t nameW = 0, midW = 0, rightW = 0;
    for (const auto& r : rows) {
      nameW = std::max(nameW, displayWidth(r[0]));
      midW = std::max(midW, displayWidth(r[1]));
      rightW = std::max(rightW, displayWidth(r[2]));
    }
    for (const auto& r : rows) line("  " + padRight(r[0], nameW + 2) + padLeft(r[1], midW) + "   " + padLeft(r[2], rightW));
  };
  std::vector<Row> models, keys;
  // A list that is absent leaves `models` empty, so it reads the same as one without entries: the
  // title and the text for nothing.
  if (s.ModelsTop) {
    for (const auto& m : *s.ModelsTop)
      models.push_back({terminalText(m.Model), num(count(m.Tokens)) + " tok", say(lang, Msg::StatsTimes, {num(count(m.Requests))})});
  }
  if (s.TopKeys) {
    for (const auto& k : *s.TopKeys)
      keys.push_back({"*" + terminalText(k.Tail), terminalText(k.Label), say(lang, Msg::StatsTimes, {num(count(k.Requests))})});
  }
  list(Msg::StatsModels, Msg::StatsNoCalls, models);
  list(Msg::StatsTopKeys, Msg::StatsNoUsage, keys);
  return out;
}

}  // namespace orvane::headless
