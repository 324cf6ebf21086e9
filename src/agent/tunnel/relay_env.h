// What every relay and model report of one agent share: the key, where the
// provider is, the time limits and the provider client. It lives with the
// agent, so relays that outlive their connection still find it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/tunnel/metrics.h"
#include "agent/tunnel/request_observer.h"

namespace orvane::tunnel {

class UpstreamClient;

struct RelayEnv {
  std::string officialKey;
  std::string upstreamBase;
  std::chrono::milliseconds requestLimit{900000};  // per relayed request
  std::chrono::milliseconds reportTimeout{30000};  // per model report
  UpstreamClient* upstream = nullptr;              // the agent's; outlives every relay
  std::shared_ptr<Metrics> metrics;                // may be null
  std::shared_ptr<RequestObserver> observer;       // may be null
};

}  // namespace orvane::tunnel
