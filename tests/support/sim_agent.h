// An Agent running against the loopback simulator, for integration tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "eventually.h"
#include "sim_process.h"

namespace orvane::testing {

using Json = nlohmann::json;

// Durations short enough for tests; everything not exercised stays long.
// The provider is on loopback too (port 9 refuses: the model report fails).
inline agent::Options fastOptions(std::string upstreamBase = "http://127.0.0.1:9") {
  agent::Options o;
  o.upstreamBase = std::move(upstreamBase);
  o.handshakeTimeout = std::chrono::seconds(10);
  o.welcomeTimeout = std::chrono::seconds(10);
  o.initialDelay = std::chrono::milliseconds(20);
  o.maxDelay = std::chrono::milliseconds(100);
  // Answers 0 whatever the bound, so the agent's random draws are the same in each run.
  o.rand = [](std::int64_t) -> std::int64_t { return 0; };
  return o;
}

// Owns a simulator and one agent whose Run occupies the runner thread. start() has to come before
// waitOnline(), which dereferences agent. A second start() needs runner joined first, because
// assigning to a joinable std::thread terminates the program.
class SimAgent {
 public:
  explicit SimAgent(std::vector<std::string> simArgs = {}) : sim(std::move(simArgs)) {}
  ~SimAgent() {
    // Stop comes first so that Run can return; joining before it would wait on a Run that nobody
    // has told to end. The two checks cover an object that was never started.
    if (agent) agent->Stop();
    if (runner.joinable()) runner.join();
  }

  // fastOptions with the simulator's provider.
  agent::Options options() { return fastOptions(sim.providerUrl()); }

  // Starts Run on its own thread.
  void start() { start(options()); }
  void start(agent::Options opts, std::string server = "") {
    agent::Config cfg{server.empty() ? sim.platformUrl() : server, token, key};
    agent = agent::Agent::New(cfg, [this](agent::Status s) {
      // Locked because the test's thread may be copying the list in notifications() while a status
      // is appended.
      std::lock_guard<std::mutex> lock(mu);
      changes.push_back(std::move(s));
    }, std::move(opts));
    runner = std::thread([this] {
      agent->Run();
      // Set only once Run has come back, so a test can watch for its end without joining.
      returned = true;
    });
  }

  std::vector<agent::Status> notifications() {
    std::lock_guard<std::mutex> lock(mu);
    return changes;
  }
  std::size_t notificationCount() {
    std::lock_guard<std::mutex> lock(mu);
    return changes.size();
  }

  bool waitOnline() {
    return eventually([&] { return agent->Status().Online; });
  }

  Json control(const std::string& route, const Json& body = Json::object()) {
    auto r = httpPost(sim.platformUrl() + "/_sim/tunnel/" + route, body.dump());
    EXPECT_EQ(r.status, 200) << route << ": " << r.body;
    // EXPECT_EQ records the failure but lets the test go on, so a refused call yields a null Json
    // instead of a parse of the error text.
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  Json state() { return Json::parse(httpGet(sim.platformUrl() + "/_sim/tunnel/state").body); }
  Json received(const std::string& query = "") {
    return Json::parse(httpGet(sim.platformUrl() + "/_sim/tunnel/received" + query).body)["frames"];
  }

  // Declared first and therefore destroyed last, after the agent pointer and the thread object.
  SimProcess sim;
  std::string token = "agent-token-demo";
  std::string key = "sk-test";
  std::shared_ptr<agent::Agent> agent;
  std::thread runner;
  std::atomic<bool> returned{false};
  std::mutex mu;
  std::vector<agent::Status> changes;
};

}  // namespace orvane::testing
