// The ledger as the page's panel shows it: the platform's day so far, by
// model, the latest requests and the day's automatic pauses and resumes.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "ledger/store.h"

namespace orvane::app {

inline constexpr int kRecentShown = 50;

// `store` is a reading connection; one thread at a time.
Result<std::string> ledgerViewJson(ledger::Store& store, std::int64_t nowMs, std::uint64_t dropped);

}  // namespace orvane::app
