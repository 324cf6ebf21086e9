// A simulator with the account side, a fresh home folder, and helpers for the
// account control routes.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <strings.h>

#include <memory>
#include <string>

#include "app/config.h"
#include "sim_process.h"
#include "temp_home.h"
#include "result_text.h"

namespace orvane::app::testing {

inline constexpr const char* kDemoUser = "demo";
inline constexpr const char* kDemoPassword = "demo-pass";
inline constexpr const char* kSimToken = "agent-token-demo";

// Gives each test its own simulator, started in SetUp and ended in TearDown, and its own HOME.
// gtest builds a new fixture object for each test, so neither carries over to the next one.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_ = std::make_unique<orvane::testing::SimProcess>(); }
  void TearDown() override { sim_.reset(); }

  std::string url() const { return sim_->platformUrl(); }

  // Sets account-side switches (see tests/sim/account.py).
  void accountConfig(const nlohmann::json& cfg) {
    auto r = orvane::testing::httpPost(url() + "/_sim/account/config", cfg.dump());
    // A failed ASSERT_EQ returns from this helper only; the calling test runs on with the failure
    // recorded.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void accountReset() {
    auto r = orvane::testing::httpPost(url() + "/_sim/account/reset", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  nlohmann::json accountState() {
    auto r = orvane::testing::httpGet(url() + "/_sim/account/state");
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body);
  }
  // The recorded requests of one route ("login", "token", "stats", "device_url").
  std::vector<nlohmann::json> requests(const std::string& route) {
    std::vector<nlohmann::json> out;
    auto state = accountState();
    for (auto& r : state["requests"]) {
      if (r["route"] == route) out.push_back(r);
    }
    return out;
  }
  static std::string header(const nlohmann::json& req, const std::string& name) {
    for (auto& h : req["headers"]) {
      std::string k = h[0];
      // Names compare without regard to case, as in HTTP, and the first match wins: asking for
      // "authorization" finds "Authorization".
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return h[1];
    }
    // A marker, so that a header sent with an empty value can be told from one that was not sent.
    return "<absent>";
  }
  void signedIn(const std::string& key = "") {
    ASSERT_TRUE(SaveConfig({url(), kSimToken, key, kDemoUser}));
  }

  // Built with the fixture, before SetUp runs, so HOME already points at the temporary folder when
  // the simulator is launched.
  TempHome home_;
  std::unique_ptr<orvane::testing::SimProcess> sim_;
};

}  // namespace orvane::app::testing
