// The lending plan as the seller sets it: lending hours (daily windows in the
// plan's time zone, across midnight allowed), a daily token cap counted by
// the platform's day (UTC+8), and a quota guard (so many quota or rate
// refusals from the provider within so many minutes start a cool-down).
// All off by default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "lending/plan_words.h"

namespace orvane::lending {

struct LendWindow {
  int fromMinute = 0;  // minute of the day, 0..1439
  int toMinute = 0;    // exclusive; below fromMinute: the window crosses midnight
  bool operator==(const LendWindow&) const = default;
};

struct PlanSettings {
  std::vector<LendWindow> windows;  // empty: any hour
  std::string zone;                 // the hours' time zone; empty: the machine's
  std::int64_t dailyTokens = 0;     // 0: no cap
  int quotaRefusals = 0;            // 0: no guard
  int quotaMinutes = 5;
  int cooldownMinutes = 30;
  int keepDays = 90;                // the ledger's retention; 0: no ledger kept
  bool operator==(const PlanSettings&) const = default;
};

// "HH:MM-HH:MM" as a person types it: full-width digits, colon and dash,
// an en or em dash, a wave dash or "~", and spaces are taken too. "24:00"
// closes at midnight. The same time twice is refused with its own reason
// (the whole day is no windows at all). The failure says what is wrong, in
// `words` (the page's by default).
Result<LendWindow> parseWindow(const std::string& text, const PlanWords& words = pagePlanWords());
// The same as a value: the window in `out`, or what is wrong with the text.
std::optional<PlanFault> readWindow(const std::string& text, LendWindow& out);
// Full-width digits, colon, solidus and comma, typographic dashes and spaces
// as ASCII (spaces dropped, "~" as "-"); anything else kept as it is.
std::string plainAscii(const std::string& text);
std::string windowText(const LendWindow& w);

// How "no cap" is written wherever a person reads or types it.
inline constexpr const char* kNoCap = "不限";

}  // namespace orvane::lending
