/*
 * Runs the proxy as a child process, learns its ports from the first line it prints, then commands
 * it over HTTP on the control port. The constructor completes that exchange or throws, so the
 * later calls can rely on a nonzero control port.
 */
#include "fault_proxy.h"

#include <sstream>
#include <stdexcept>

#include "sim_process.h"

namespace orvane::testing {

FaultProxy::FaultProxy(const std::vector<std::pair<std::string, int>>& routes) {
  std::vector<std::string> argv{ORVANE_PYTHON, ORVANE_FAULT_PROXY};
  for (const auto& [name, port] : routes) {
    argv.push_back("--route");
    argv.push_back(name + "=127.0.0.1:" + std::to_string(port));
  }
  child_ = std::make_unique<ChildProcess>(std::move(argv), ChildOptions().stderrToTest());
  std::string out = firstLine(*child_);
  // READY control=<port> name=<port> ...
  std::istringstream words(out);
  std::string word;
  words >> word;
  if (word == "READY") {
    while (words >> word) {
      auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      // For "platform=4101", eq is 8 and the digits start at 9; text that is no number gives 0.
      int p = std::atoi(word.c_str() + eq + 1);
      if (word.compare(0, eq, "control") == 0) control_ = p;
      else ports_[word.substr(0, eq)] = p;
    }
  }
  // Routes sharing a name, or one named "control", leave the map short and end here too.
  if (control_ == 0 || ports_.size() != routes.size()) {
    // The destructor does not run when the constructor throws.
    stop();
    throw std::runtime_error("fault proxy did not start: " + out);
  }
}

FaultProxy::~FaultProxy() { stop(); }

void FaultProxy::stop() {
  if (child_) child_->stop();
  child_.reset();
}

int FaultProxy::fault(const std::string& route, const std::string& kind, nlohmann::json extra) {
  // Overwrites any "route" or "kind" the caller put in extra.
  extra["route"] = route;
  extra["kind"] = kind;
  auto r = httpPost("http://127.0.0.1:" + std::to_string(control_) + "/fault", extra.dump());
  if (r.status != 200) return -1;
  return nlohmann::json::parse(r.body).value("hit", -1);
}

void FaultProxy::clear(const std::string& route) {
  httpPost("http://127.0.0.1:" + std::to_string(control_) + "/clear", nlohmann::json{{"route", route}}.dump());
}

nlohmann::json FaultProxy::state(const std::string& route) {
  auto r = httpGet("http://127.0.0.1:" + std::to_string(control_) + "/state");
  if (r.status != 200) return nlohmann::json::object();
  // An unknown route yields null.
  return nlohmann::json::parse(r.body)["routes"][route];
}

}  // namespace orvane::testing
