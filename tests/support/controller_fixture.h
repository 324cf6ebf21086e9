// A controller wired to the simulator, a fake window and counters for the
// platform services it uses.
#pragma once

#include <atomic>
#include <memory>

#include "app/controller.h"
#include "fake_desktop.h"
#include "fake_shell.h"
#include "sim_fixture.h"
#include "result_text.h"
#include "wait_scale.h"

namespace orvane::app::testing {

class ControllerTest : public SimTest {
 protected:
  AppOptions options() {
    AppOptions o;
    o.agent.upstreamBase = sim_->providerUrl();
    o.agent.initialDelay = std::chrono::milliseconds(50);
    o.agent.maxDelay = std::chrono::milliseconds(400);
    o.defaultServer = url();
    o.legacyServerDomain = "legacy.invalid";
    o.desktop = desktop_;
    return o;
  }
  App& app() {
    if (!app_) app_ = std::make_unique<App>(options());
    return *app_;
  }
  void complete(const std::string& server) { ASSERT_TRUE(SaveConfig({server, kSimToken, "sk-test", kDemoUser})); }

  nlohmann::json tunnelState() {
    auto r = orvane::testing::httpGet(url() + "/_sim/tunnel/state");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json::object();
  }
  static int countOf(const nlohmann::json& v) {
    if (v.is_number()) return v.get<int>();
    if (v.is_array() || v.is_object()) return static_cast<int>(v.size());
    return 0;
  }
  // Whether the simulator holds an open tunnel connection.
  bool tunnelOpen() { return tunnelState()["open"] == true; }
  // After every agent was stopped: no tunnel is open, and none opens again
  // for well over the longest reconnect wait (a leftover agent would).
  void expectNoRelayLeft() {
    EXPECT_TRUE(eventually([&] { return !tunnelOpen(); }));
    int count = tunnelConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(tunnelConnections(), count);
    EXPECT_FALSE(tunnelOpen());
  }
  int tunnelConnections() { return countOf(tunnelState()["connections"]); }
  void tunnelConfig(const nlohmann::json& cfg) {
    auto r = orvane::testing::httpPost(url() + "/_sim/tunnel/config", cfg.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Pushes one buyer request the agent refuses (its path is off the list), so
  // that it is counted without reaching the provider.
  void pushRequest(const std::string& id) {
    nlohmann::json body = {{"frame", {{"t", "req"}, {"id", id}, {"method", "GET"}, {"path", "/not-relayed"}}},
                           {"timeout_ms", orvane::testing::scaledMs(20000)}};
    auto r = orvane::testing::httpPost(url() + "/_sim/tunnel/request", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  bool online() {
    return eventually([&] { return app().GetStatus().Online; });
  }

  void TearDown() override {
    app_.reset();  // before the simulator goes
    SimTest::TearDown();
  }

  FakeShell shell_;
  std::unique_ptr<App> app_;
  // The login item fails as it does outside an application bundle.
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>("clip <text>", fail("无法定位 .app 位置"));
};

}  // namespace orvane::app::testing
