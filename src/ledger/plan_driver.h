// The lending plan over time, for whichever program runs the relay: gathers
// the provider's quota refusals (from the ledger's writer), remembers the
// user's last pause or resume across plan edits, counts today's tokens, and
// asks the plan what to do now. Turning the answer into a pause or a resume
// is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/plan.h"
#include "ledger/store.h"

namespace orvane::ledger {

// The wall clock, UTC ms.
using WallMs = std::function<std::int64_t()>;
WallMs machineClock();

// Tokens (prompt and completion) counted on the platform's day holding `nowMs`.
std::int64_t dayTokens(Store& reader, std::int64_t nowMs);

// Today's tokens as the plan reads them (0 when unknown), given the time.
using DayTokens = std::function<std::int64_t(std::int64_t nowMs)>;
// Counted from the ledger's file at `path`, opened at first use; an empty
// path counts nothing (a cap never trips). One caller at a time.
DayTokens ledgerDayTokens(std::string path);

// An automatic pause or resume, as the status line and the ledger's event
// say it, and a ledger's dropped records as the status says them.
inline constexpr const char* kResumedDetail = "恢复出租";
std::string withDropped(std::string detail, std::uint64_t dropped);

class PlanDriver {
 public:
  PlanDriver(PlanSettings settings, DayTokens tokens, WallMs now = machineClock(), ZoneOffset zone = machineZone());

  // The provider refused the key for quota or rate at `atMs`. Any thread.
  void refused(std::int64_t atMs);
  // The caller's thread (one at a time) from here on.
  PlanDecision decide();
  // The user paused (false) or resumed (true) the relay now.
  void manual(bool lend);
  // New settings; the quota guard's count starts again, the user's last
  // pause or resume stands.
  void reset(PlanSettings settings);
  std::int64_t now() const { return now_(); }

 private:
  std::mutex refusalMu_;
  std::vector<std::int64_t> refusals_;
  ZoneOffset zone_;
  Plan plan_;
  DayTokens tokens_;
  WallMs now_;
  std::optional<std::pair<bool, std::int64_t>> lastManual_;
};

}  // namespace orvane::ledger
