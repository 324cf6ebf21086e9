// The relay's counters in the Prometheus text exposition format.
#pragma once

#include <optional>
#include <string>

#include "agent/metrics.h"

namespace orvane::headless {

// Every family with HELP and TYPE lines; label values are the relay's own
// error codes only (anything else becomes "other"), so no path, key, token or
// user name can reach the output. `paused`, where the relay can be paused
// (behind the dashboard), adds a gauge for it.
std::string renderMetrics(const agent::Metrics& m, std::optional<bool> paused = std::nullopt);

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace orvane::headless
