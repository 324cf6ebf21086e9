// Starts the loopback simulator (tests/sim/sim.py) for one test fixture and
// talks to its control routes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "eventually.h"

namespace orvane::testing {

// The first line `child` prints on stdout, within 20 s ("" when none): the
// READY line of the simulator and of the fault proxy.
std::string firstLine(ChildProcess& child);

class SimProcess {
 public:
  // Extra command-line arguments go to sim.py. Throws std::runtime_error when
  // the simulator does not report READY within 20 s.
  explicit SimProcess(std::vector<std::string> args = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  int platformPort() const { return platformPort_; }
  int providerPort() const { return providerPort_; }
  std::string platformUrl() const;  // "http://127.0.0.1:<port>"
  std::string providerUrl() const;

  // Stops the simulator now (the destructor does it otherwise).
  void kill();

 private:
  std::unique_ptr<ChildProcess> child_;
  int platformPort_ = 0;
  int providerPort_ = 0;
};

struct HttpReply {
  int status = 0;  // 0 when the exchange failed
  std::string body;
};

// Plain loopback HTTP for control routes and checks.
HttpReply httpGet(const std::string& url);
HttpReply httpPost(const std::string& url, const std::string& body, const std::string& contentType = "application/json");

}  // namespace orvane::testing
