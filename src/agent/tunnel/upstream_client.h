// The agent's HTTP client towards the provider, shared by every relay and
// the model report of one agent.
#pragma once

#include <memory>

namespace orvane::tunnel {

class UpstreamClient {
 public:
  UpstreamClient();
  // Cancels every transfer still running; no callback runs after this returns.
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::tunnel
