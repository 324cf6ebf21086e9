// The headless relay's whole life with one key and one agent token: relays,
// model reports, provider failures, a platform that quotes the token back in
// a close reason and in a reason phrase, reconnects and the final rejection.
// Afterwards neither credential is anywhere but where it belongs.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/config.h"
#include "common/base64.h"
#include "custody_scan.h"
#include "sim_process.h"
#include "temp_home.h"
#include "wait_scale.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The test build of orvane-relay, its provider the simulator's.
ChildProcess startRelay(const std::string& upstream) {
  return ChildProcess({ORVANE_RELAY_BIN}, ChildOptions().set("ORVANE_TEST_UPSTREAM", upstream));
}

// Text that only ever travels inside request bodies.
const std::string kBodyMarker = "custody-body-5b1e";

// The relay's own ledger: private, and holding no body, header value or
// query of what it relayed.
void expectLedgerKeepsNoContent(const std::string& dir) {
  int files = 0;
  std::string all;
  for (const char* name : {"ledger.db", "ledger.db-wal"}) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    if (!in) continue;
    ++files;
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    all += bytes;
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    for (const std::string& secret : {kBodyMarker, std::string("buyer-credential"), std::string("buyer-key"),
                                      std::string("size=100000"), std::string("after=10")})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << name;
  }
  EXPECT_GE(files, 1) << "no ledger in " << dir;
  EXPECT_NE(all.find("/api/paas/v4/sim/chat"), std::string::npos) << "the relayed requests are not in the ledger";
}

TEST(Custody, HeadlessRelay) {
  auto creds = Credentials::fresh("relay");
  CustodyScan scan(creds);
  app::testing::TempHome home;
  SimProcess sim({"--token", creds.token});
  const std::string platform = sim.platformUrl(), provider = sim.providerUrl();
  auto tunnel = [&](const std::string& route, const Json& body) {
    auto r = httpPost(platform + "/_sim/tunnel/" + route, body.dump());
    EXPECT_EQ(r.status, 200) << route << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  };
  ASSERT_EQ(httpPost(provider + "/_sim/provider/record", R"({"on":true})").status, 200);
  ASSERT_TRUE(app::SaveConfig({platform, creds.token, creds.key, "custody"}));

  ChildProcess relay = startRelay(provider);
  ASSERT_TRUE(relay.waitOut("\"online\":true")) << relay.err();
  scan.process(std::to_string(relay.pid()));

  // Relays of every outcome, a buyer credential among the headers.
  const Json requests[] = {
      {{"t", "req"}, {"id", "sse"}, {"path", "/api/paas/v4/sim/sse"}, {"query", "n=5&gap_ms=5"}},
      {{"t", "req"}, {"id", "large"}, {"path", "/api/paas/v4/sim/large"}, {"query", "size=100000"}},
      {{"t", "req"}, {"id", "buyer"}, {"method", "POST"}, {"path", "/api/anthropic/v1/sim/status/401"},
       {"headers", {{"authorization", "Bearer buyer-credential"}, {"x-api-key", "buyer-key"}}},
       {"body_b64", base64::encode("{\"model\":\"glm-4.6\",\"messages\":[{\"content\":\"" + kBodyMarker + "\"}]}")}},
      {{"t", "req"}, {"id", "chat"}, {"method", "POST"}, {"path", "/api/paas/v4/sim/chat"}, {"query", "stream=1&n=3"},
       {"body_b64", base64::encode("{\"model\":\"glm-4.6\",\"stream\":true,\"note\":\"" + kBodyMarker + "\"}")}},
      {{"t", "req"}, {"id", "status"}, {"path", "/api/paas/v4/sim/status/429"}},
      {{"t", "req"}, {"id", "redirect"}, {"path", "/api/paas/v4/sim/redirect"}},
      {{"t", "req"}, {"id", "broken"}, {"path", "/api/paas/v4/sim/broken"}, {"query", "after=10"}},
      {{"t", "req"}, {"id", "forbidden"}, {"path", "/v1/chat"}},
      {{"t", "req"}, {"id", "badbody"}, {"method", "POST"}, {"path", "/api/paas/v4/x"}, {"body_b64", "%%%"}},
  };
  for (const auto& r : requests) {
    auto got = tunnel("request", {{"frame", r}, {"timeout_ms", orvane::testing::scaledMs(20000)}});
    ASSERT_FALSE(got["frames"].empty()) << r.dump();
  }
  // A cancel while the provider has not answered.
  tunnel("push", {{"frame", {{"t", "req"}, {"id", "hang"}, {"path", "/api/paas/v4/sim/hang"}}}});
  ASSERT_TRUE(eventually([&] {
    return Json::parse(httpGet(provider + "/_sim/provider/stats").body)["hanging"].get<int>() == 1;
  }));
  tunnel("push", {{"frame", {{"t", "err"}, {"id", "hang"}}}});
  ASSERT_TRUE(eventually([&] {
    auto f = Json::parse(httpGet(platform + "/_sim/tunnel/received?id=hang").body)["frames"];
    return !f.empty() && f.back()["frame"]["code"] == "aborted";
  }));

  // The platform quotes the token in a close reason; on the way back the
  // provider's model list is undecodable and quotes the key.
  ASSERT_EQ(httpPost(provider + "/_sim/provider/models?mode=echo_garbage", "").status, 200);
  tunnel("close", {{"code", 1011}, {"reason", "bye Bearer " + creds.token}});
  ASSERT_TRUE(relay.waitOut("bye Bearer ***")) << relay.out();
  ASSERT_TRUE(eventually([&] {
    return relay.err().find("models report") != std::string::npos;
  })) << relay.err();

  // A refused handshake whose reason phrase quotes the token.
  tunnel("config", {{"refuse_status", 403}, {"refuse_reason", "Forbidden for Bearer " + creds.token}});
  tunnel("close", {{"code", 1001}, {"reason", "moving"}});
  ASSERT_TRUE(relay.waitOut("Forbidden for Bearer ***")) << relay.out();
  tunnel("config", {{"refuse_status", 0}});
  ASSERT_TRUE(eventually([&] {
    auto out = relay.out();
    return out.rfind("\"online\":true") > out.find("Forbidden for Bearer ***");
  }, 60s)) << relay.out();

  // The token is rejected, quoted in the reason once more: the relay ends.
  tunnel("close", {{"code", 4001}, {"reason", "invalid_agent_token " + creds.token}});
  EXPECT_EQ(relay.waitExit(), 3) << relay.err();

  scan.clean("stdout", relay.out());
  scan.clean("stderr", relay.err());
  scan.platform(Json::parse(httpGet(platform + "/_sim/tunnel/received").body)["frames"],
                Json::parse(httpGet(platform + "/_sim/tunnel/state").body),
                Json::parse(httpGet(platform + "/_sim/account/state").body));
  scan.provider(Json::parse(httpGet(provider + "/_sim/provider/requests").body)["requests"]);
  scan.files(home.dir(), {home.configFile()});
  expectLedgerKeepsNoContent(std::filesystem::path(home.configFile()).parent_path().string());
  scan.files("/tmp", {home.configFile()});
  scan.expectNoLeak(20);
}

}  // namespace
}  // namespace orvane::testing
