// The relay's counters under the agent's name, for whoever gives an agent
// somewhere to count (agent::Options::metrics) and reads it.
#pragma once

#include "agent/tunnel/metrics.h"

namespace orvane::agent {

using Metrics = tunnel::Metrics;

}  // namespace orvane::agent
