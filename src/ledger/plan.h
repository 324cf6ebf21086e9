// The lending plan: when the relay lends by itself and when it steps back.
// Lending hours (daily windows in local time, across midnight allowed), a
// daily token cap counted by the platform's day, and a quota guard (so many
// quota or rate refusals from the provider within so many minutes start a
// cool-down). All off by default. A manual pause or resume wins until the
// next window boundary.
//
// Pure: the caller brings the time and the day's tokens. One thread at a
// time (the caller serialises).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::ledger {

struct LendWindow {
  int fromMinute = 0;  // minute of the local day, 0..1439
  int toMinute = 0;    // exclusive; below fromMinute: the window crosses midnight
  bool operator==(const LendWindow&) const = default;
};

struct PlanSettings {
  std::vector<LendWindow> windows;  // empty: any hour
  std::int64_t dailyTokens = 0;     // 0: no cap
  int quotaRefusals = 0;            // 0: no guard
  int quotaMinutes = 5;
  int cooldownMinutes = 30;
  int keepDays = 90;                // the ledger's retention; 0: no ledger kept
  bool operator==(const PlanSettings&) const = default;
};

struct PlanDecision {
  bool lend = true;
  // Why, for the status line: contains "暂停" whenever lend is false.
  std::string detail;
  std::optional<std::int64_t> untilMs;  // when the decision changes by itself (UTC ms)
  std::string reason;                   // "", "hours", "cap", "quota", "manual"
  bool operator==(const PlanDecision&) const = default;
};

// The local zone's offset from UTC, in seconds, at a moment (UTC ms).
using ZoneOffset = std::function<int(std::int64_t ms)>;
ZoneOffset machineZone();

class Plan {
 public:
  explicit Plan(PlanSettings settings, ZoneOffset zone = machineZone());

  // The provider refused the key for quota or rate at `atMs`.
  void refused(std::int64_t atMs);
  // The user paused (lend false) or resumed at `atMs`.
  void manual(bool lend, std::int64_t atMs);
  // What to do now, given the tokens counted so far on the platform's day.
  PlanDecision decide(std::int64_t nowMs, std::int64_t todayTokens) const;

  // Whether `nowMs` falls in a lending window (true without windows).
  bool inWindow(std::int64_t nowMs) const;
  // The next instant after `nowMs` when a window opens or closes; nullopt
  // without windows. `opening` only: the next opening.
  std::optional<std::int64_t> nextBoundary(std::int64_t nowMs, bool opening = false) const;

 private:
  std::string clock(std::int64_t ms) const;

  PlanSettings s_;
  ZoneOffset zone_;
  std::deque<std::int64_t> refusals_;
  std::optional<std::int64_t> cooldownUntil_;
  struct Manual {
    bool lend;
    std::int64_t atMs;
    std::optional<std::int64_t> expiresMs;  // nullopt: until the next manual action
  };
  std::optional<Manual> manual_;
};

// "HH:MM-HH:MM" (either order); false when malformed or empty.
bool parseWindow(const std::string& text, LendWindow& out);
std::string windowText(const LendWindow& w);

}  // namespace orvane::ledger
