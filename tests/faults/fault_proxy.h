// Starts the fault-injecting proxy (tests/faults/fault_proxy.py) in front of
// loopback services and commands its faults.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace orvane::testing {

class FaultProxy {
 public:
  // One route per (name, target port) on 127.0.0.1. Throws
  // std::runtime_error when the proxy does not report READY within 20 s.
  explicit FaultProxy(const std::vector<std::pair<std::string, int>>& routes);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port(const std::string& route) const { return ports_.at(route); }
  std::string url(const std::string& route) const { return "http://127.0.0.1:" + std::to_string(port(route)); }

  // POST /fault with {"route": route, "kind": kind} merged into `extra`;
  // answers how many open connections it hit (-1 when the call failed).
  int fault(const std::string& route, const std::string& kind, nlohmann::json extra = nlohmann::json::object());
  void clear(const std::string& route);
  // The route's record from GET /state.
  nlohmann::json state(const std::string& route);

 private:
  void stop();
  std::unique_ptr<ChildProcess> child_;
  int control_ = 0;
  std::map<std::string, int> ports_;
};

}  // namespace orvane::testing
