// The dashboard's formatting rules for counts, money and day-over-day change,
// for `orvane-relay stats`. They follow the page's own functions digit for
// digit (including its rounding: nearest, exact ties to the larger value), so
// the terminal and the dashboard never disagree about a figure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/agent_stats.h"
#include "headless/cli_language.h"

namespace orvane::headless {

// Number.prototype.toFixed for finite non-negative values.
std::string toFixed(double v, int decimals);

// Counts: "–" when absent, else plain digits, "万" from 1e4, "亿" from 1e8.
std::string fmtNum(std::optional<double> v);
// Yuan: "–" when absent, else "¥" with 4, 3, 2 or 0 decimals, "万" from 1e4.
std::string fmtCny(std::optional<double> v);
// A count in `lang`: fmtNum in Chinese, digit groups in English (cli_text.h).
std::string fmtCount(std::optional<double> v, Lang lang);
// "昨日 N · ±P%", "昨日 0 · 新增" or "—" (in English "yesterday N · ±P%"...).
std::string delta(double today, double yesterday, Lang lang = Lang::Zh);

// The dashboard's tiles, the week's line, the seven days and the two lists
// as a table for a terminal. `todayBeijing` is today's date (YYYY-MM-DD) in
// UTC+8, which marks today's row.
// In `lang`; Chinese reads as the page does.
std::string statsTable(const app::AgentStats& s, const std::string& todayBeijing, Lang lang = Lang::Zh);

// Today's date as the platform counts days: UTC+8, whatever the machine's zone.
std::string beijingToday();

// Columns a text takes in a terminal: East Asian wide characters count two.
std::size_t displayWidth(const std::string& utf8);
// `s` with spaces after (padRight) or before (padLeft) to `width` columns;
// as it is when wider.
std::string padRight(const std::string& s, std::size_t width);
std::string padLeft(const std::string& s, std::size_t width);
// `s` cut to at most `width` columns, ending in "…" when cut.
std::string fitWidth(const std::string& s, std::size_t width);

}  // namespace orvane::headless
