// The ledger's figures in the Prometheus text format, appended to the
// relay's own families on /metrics.
#pragma once

#include <string>

#include "ledger/ledger.h"

namespace orvane::ledger {

void appendMetrics(std::string& out, const Counters& c);

}  // namespace orvane::ledger
