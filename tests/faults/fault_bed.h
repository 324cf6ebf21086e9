// An agent whose tunnel and provider both run through the fault proxy, with
// the simulator behind it, and the checks the fault tests share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "eventually.h"
#include "fault_proxy.h"
#include "sim_process.h"

namespace orvane::testing {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Short waits, all injected: what a test must see happen within seconds.
inline agent::Options faultOptions(std::string upstreamBase) {
  agent::Options o;
  o.upstreamBase = std::move(upstreamBase);
  o.handshakeTimeout = std::chrono::seconds(3);
  o.welcomeTimeout = std::chrono::seconds(3);
  // The platform may stay silent for three intervals: 3 s, twice the
  // longest slow patch a test sends (fault_table_test.cpp), so that a ping
  // queued behind dripping data is answered in time even on a loaded machine.
  o.pingInterval = std::chrono::milliseconds(1000);
  o.pingWriteTimeout = std::chrono::seconds(2);
  o.requestLimit = std::chrono::seconds(4);
  o.initialDelay = std::chrono::milliseconds(250);
  o.maxDelay = std::chrono::milliseconds(1000);
  o.rand = [](std::int64_t) -> std::int64_t { return 0; };
  return o;
}

// One status change and when it was seen.
struct Seen {
  agent::Status status;
  Clock::time_point at;
};

class FaultBed {
 public:
  FaultBed() : proxy({{"platform", sim.platformPort()}, {"provider", sim.providerPort()}}) {}
  ~FaultBed() { stopAgent(); }

  agent::Options options() { return faultOptions(proxy.url("provider")); }

  void startAgent(agent::Options opts, std::string token = "agent-token-demo", std::string key = "sk-fault") {
    stopAgent();
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.clear();
    }
    returned = false;
    agent = agent::Agent::New({proxy.url("platform"), token, key}, [this](agent::Status s) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back({std::move(s), Clock::now()});
    }, std::move(opts));
    runner = std::thread([this] {
      agent->Run();
      returned = true;
    });
  }
  // Stops the agent and waits until the proxy has seen both of its
  // connections go, so that the next fault finds only the next agent's.
  void stopAgent() {
    if (agent) agent->Stop();
    if (runner.joinable()) runner.join();
    agent.reset();
    eventually([&] {
      return proxy.state("platform")["open"].get<int>() == 0 && proxy.state("provider")["open"].get<int>() == 0;
    });
  }

  std::vector<Seen> changes() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  bool online() { return agent && agent->Status().Online; }

  // Simulator control routes.
  Json tunnel(const std::string& route, const Json& body = Json::object()) {
    auto r = httpPost(sim.platformUrl() + "/_sim/tunnel/" + route, body.dump());
    EXPECT_EQ(r.status, 200) << route << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  Json tunnelState() { return Json::parse(httpGet(sim.platformUrl() + "/_sim/tunnel/state").body); }
  int connections() { return tunnelState()["connections"].get<int>(); }
  Json received(const std::string& query = "") {
    return Json::parse(httpGet(sim.platformUrl() + "/_sim/tunnel/received" + query).body)["frames"];
  }
  // Frames of request `id` received on connection `conn`.
  Json framesOf(const std::string& id, int conn) {
    return received("?id=" + id + "&conn=" + std::to_string(conn));
  }
  // Pushes a frame to the current connection without waiting for anything.
  void push(const Json& frame) { tunnel("push", {{"frame", frame}}); }
  // Traffic to set off an armed cut: the cut may already have fired on a
  // ping going the other way, so finding no connection is fine here.
  void nudge(const Json& frame) { httpPost(sim.platformUrl() + "/_sim/tunnel/push", Json{{"frame", frame}}.dump()); }
  // A relayed request, pushed and awaited to its final frame.
  Json request(const Json& frame, int timeoutMs = 30000) {
    auto r = httpPost(sim.platformUrl() + "/_sim/tunnel/request",
                      Json{{"frame", frame}, {"timeout_ms", orvane::testing::scaledMs(timeoutMs)}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 || r.status == 504 ? Json::parse(r.body)["frames"] : Json::array();
  }
  // A relayed request works end to end through the tunnel as it is now.
  void expectRelayWorks(const std::string& id) {
    auto frames = request({{"t", "req"}, {"id", id}, {"path", "/api/paas/v4/sim/large"}, {"query", "size=70000&piece=9000"}});
    ASSERT_FALSE(frames.empty()) << id;
    EXPECT_EQ(frames.front()["frame"]["t"], "head") << id;
    EXPECT_EQ(frames.back()["frame"]["t"], "end") << id;
    std::size_t bytes = 0;
    for (const auto& f : frames)
      if (f["frame"]["t"] == "chunk") bytes += f["frame"]["data_b64"].get<std::string>().size() / 4 * 3;
    EXPECT_GE(bytes, 70000u) << id;
  }

  SimProcess sim;
  FaultProxy proxy;
  std::shared_ptr<agent::Agent> agent;
  std::thread runner;
  std::atomic<bool> returned{false};
  std::mutex mu;
  std::vector<Seen> seen;
};

// Seconds on CLOCK_MONOTONIC, the clock of the proxy's accept times as well.
inline double monotonicSeconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace orvane::testing
