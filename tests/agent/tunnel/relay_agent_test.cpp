// Buyer requests end to end: the platform simulator pushes "req" frames
// through a real tunnel to a running Agent, which relays them to the
// provider simulator (plain HTTP, and HTTP/2 over TLS through nginx).
#include <numeric>

#include "tunnel/relay_fixture.h"
#include "sim_agent.h"

namespace orvane::tunnel::testing {
namespace {

using orvane::testing::eventually;
using orvane::testing::fastOptions;
using orvane::testing::httpGet;
using orvane::testing::SimAgent;

// Each test runs a real agent between two simulators. Control commands make the platform send
// frames to the agent, the agent calls the provider, and the test compares what the platform
// received with the provider's statistics and the agent's metrics.
class RelayEndToEnd : public ::testing::Test {
 protected:
  // Without a base URL the agent talks to the simulator directly over plain HTTP; the HTTP/2 test
  // passes the front's URL instead. Key, metrics and options must be set before s.start, and the
  // call returns once the agent is online, though the models report may still be on its way.
  void start(const std::string& upstreamBase = "", agent::Options o = fastOptions()) {
    o.upstreamBase = upstreamBase.empty() ? s.sim.providerUrl() : upstreamBase;
    o.metrics = metrics;
    s.key = kKey;
    s.start(o);
    ASSERT_TRUE(s.waitOnline());
  }

  void modelsMode(const std::string& query) {
    ASSERT_EQ(orvane::testing::httpPost(s.sim.providerUrl() + "/_sim/provider/models?" + query, "").status, 200);
  }

  // Waits for the request's answer and returns its frames, each with the parsed "frame" and the
  // exact "raw" text. A request that is meant to hang goes through the "push" command instead,
  // which lets the test go on.
  Json request(const Json& frame, int timeoutMs = 60000) {
    return s.control("request", {{"frame", frame}, {"timeout_ms", orvane::testing::scaledMs(timeoutMs)}})["frames"];
  }

  static std::string body(const Json& frames) {
    std::string out;
    for (const auto& r : frames) {
      // Head and end frames carry no body bytes. Each chunk is base64 on its own, so it is decoded
      // before joining; joining the encoded texts would break at padding.
      if (r["frame"]["t"] == "chunk") out += *base64::decode(r["frame"]["data_b64"].get<std::string>());
    }
    return out;
  }

  Json providerStats() { return Json::parse(httpGet(s.sim.providerUrl() + "/_sim/provider/stats").body); }

  void TearDown() override {
    // A test that never started an agent has no frames to look through.
    if (!s.agent) return;
    // The key never crosses the tunnel.
    for (const auto& r : s.received()) EXPECT_EQ(r["raw"].get<std::string>().find(kKey), std::string::npos);
  }

  SimAgent s;
  // Held here as well as in the agent's options, so the test reads the very counters the agent
  // updates.
  std::shared_ptr<agent::Metrics> metrics = std::make_shared<agent::Metrics>();
};

TEST_F(RelayEndToEnd, ModelsReportedAfterWelcomeThenRequestsRelayed) {
  start();
  ASSERT_TRUE(eventually([&] { return !s.received("?t=models_report").empty(); }));
  auto reports = s.received("?t=models_report");
  EXPECT_EQ(reports[0]["conn"], 1);
  // The raw text pins what parsing would hide: the order of the fields, the spacing and the
  // closing newline.
  EXPECT_EQ(reports[0]["raw"], "{\"t\":\"models_report\",\"models\":[\"glm-4.6\",\"glm-4.5-air\",\"glm-4-long\"]}\n");

  // The angle brackets, the ampersand and the non-ASCII letter are characters a JSON writer might
  // escape; the body must reach the provider byte for byte.
  std::string payload = "{\"model\":\"glm-4.6\",\"messages\":[{\"role\":\"user\",\"content\":\"<hi> & ü\"}]}";
  auto frames = request({{"t", "req"}, {"id", "r1"}, {"method", "POST"}, {"path", "/api/paas/v4/echo"},
                         {"query", "stream=false"},
                         {"headers", {{"authorization", "Bearer buyer"}, {"content-type", "application/json"}}},
                         {"body_b64", base64::encode(payload)}});
  // One head, at least one chunk and one end; how many chunks there are depends on how the reads
  // fall.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0]["frame"]["t"], "head");
  EXPECT_EQ(frames[0]["frame"]["status"], 200);
  EXPECT_EQ(frames.back()["raw"], "{\"t\":\"end\",\"id\":\"r1\"}\n");
  Json echo = Json::parse(body(frames));
  // The buyer's own "Bearer buyer" must be replaced by the provider key, while the content type
  // passes through.
  EXPECT_EQ(headerOf(echo, "Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(headerOf(echo, "Content-Type"), "application/json");
  EXPECT_EQ(echo["query"], "stream=false");
  EXPECT_EQ(*base64::decode(echo["body_b64"].get<std::string>()), payload);
  EXPECT_EQ(s.agent->Status().ReqHandled, 1u);

  // A refused path gets a single err frame with no head before it, and the connection goes on
  // serving.
  auto refused = request({{"t", "req"}, {"id", "r2"}, {"path", "/v1/chat"}});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["raw"], "{\"t\":\"err\",\"id\":\"r2\",\"code\":\"forbidden_target\",\"message\":\"path 不在白名单\"}\n");
}

// A provider that accepts the model-list request and never answers: the
// tunnel is read and relays from the start, and the report fails at its
// deadline like any other failed report.
TEST_F(RelayEndToEnd, HangingModelReportHasADeadlineAndHoldsNothingUp) {
  modelsMode("mode=hang");
  agent::Options o = fastOptions();
  // Long enough for the request and the ping below to be answered while the report hangs, yet
  // short enough for the test to wait it out.
  o.reportTimeout = std::chrono::milliseconds(1500);
  ::testing::internal::CaptureStderr();
  start("", o);
  // The report must be hanging at the provider before the next request goes out, or the test would
  // not show that the two run side by side.
  ASSERT_TRUE(eventually([&] { return providerStats()["models_hanging"] == 1; }));
  auto frames = request({{"t", "req"}, {"id", "during"}, {"path", "/api/paas/v4/sim/empty"}});
  // An empty body gives just a head and an end.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]["frame"]["t"], "end");
  s.control("ping", {{"data", "still-there"}});
  EXPECT_TRUE(eventually([&] { return s.state()["pongs"].size() >= 1; }));
  EXPECT_EQ(providerStats()["models_hanging"], 1);  // the answers above came while it hung

  ASSERT_TRUE(eventually([&] { return metrics->modelReportFailures.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return providerStats()["models_hanging"] == 0; }));  // the transfer was cancelled
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[agent] models report: "), std::string::npos) << log;
  EXPECT_TRUE(s.agent->Status().Online);
  // Still the first connection: a failed report is logged and counted but does not make the agent
  // reconnect.
  EXPECT_EQ(s.state()["connections"], 1);
  EXPECT_TRUE(s.received("?t=models_report").empty());
  modelsMode("mode=list");
}

TEST_F(RelayEndToEnd, MetricsCountTheWork) {
  start();
  // The status says online a moment before the loop counts it.
  EXPECT_TRUE(eventually([&] { return metrics->online.load(); }));
  EXPECT_EQ(metrics->connectAttempts.load(), 1u);
  auto big = request({{"t", "req"}, {"id", "m1"}, {"path", "/api/paas/v4/sim/large"}, {"query", "size=100000"}});
  EXPECT_EQ(big.back()["frame"]["t"], "end");
  // Refused before it reaches the provider, this request adds only to the error count. That is why
  // the checks below still expect one ended request, 100000 bytes and one head time.
  request({{"t", "req"}, {"id", "m2"}, {"path", "/v1/nope"}});
  // The platform may see a frame before the agent has counted it.
  EXPECT_TRUE(eventually([&] { return metrics->errors()["forbidden_target"] == 1u; }));
  EXPECT_EQ(metrics->requestsEnded.load(), 1u);
  EXPECT_EQ(metrics->bytesRelayed.load(), 100000u);
  auto head = metrics->headSeconds();
  // Each sample lies in one bucket, so the sum of the buckets is the number of heads timed.
  EXPECT_EQ(std::accumulate(head.counts.begin(), head.counts.end(), std::uint64_t{0}), 1u);
  EXPECT_TRUE(eventually([&] { return metrics->inFlight.load() == 0; }));
  s.control("close", {{"abort", true}});
  // Both conditions are needed: the online flag alone could still be that of the connection being
  // aborted.
  ASSERT_TRUE(eventually([&] { return metrics->reconnects.load() == 1 && metrics->online.load(); }));
  EXPECT_EQ(metrics->connectAttempts.load(), 2u);
}

TEST_F(RelayEndToEnd, LargeBodyAndStreamsThroughTheTunnel) {
  start();
  // The size is not a multiple of the piece: 76 pieces of 65536 make 4980736 bytes and leave
  // 19264, so a short last piece is covered too.
  auto big = request({{"t", "req"}, {"id", "big"}, {"path", "/api/paas/v4/sim/large"}, {"query", "size=5000000&piece=65536"}});
  EXPECT_EQ(big.back()["frame"]["t"], "end");
  EXPECT_TRUE(body(big) == largeBody(5'000'000));

  // This path has no leading slash, and the relay must accept it all the same.
  auto sse = request({{"t", "req"}, {"id", "sse"}, {"path", "api/paas/v4/sim/sse"}, {"query", "n=5&gap_ms=30"}});
  EXPECT_EQ(sse.back()["frame"]["t"], "end");
  // Every event in order, however the reads grouped them into chunks.
  std::string events = body(sse);
  std::size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    // Each search starts where the last event was found, so an event that came out of order is not
    // found and fails the test.
    at = events.find("data: {\"i\":" + std::to_string(i) + ",", at);
    ASSERT_NE(at, std::string::npos) << "event " << i << " in " << events;
  }
  EXPECT_TRUE(events.ends_with("data: [DONE]\n\n")) << events;
}

TEST_F(RelayEndToEnd, PlatformCancelAndConnectionEnd) {
  start();
  s.control("push", {{"frame", {{"t", "req"}, {"id", "h1"}, {"method", "POST"}, {"path", "/api/paas/v4/sim/hang"}}}});
  // The cancel must meet a request the provider already holds; sent earlier, it could arrive
  // before the transfer had begun.
  ASSERT_TRUE(eventually([&] { return providerStats()["hanging"] == 1; }));
  // The platform cancels with an err frame that carries only the id. The agent stops the transfer
  // and answers with an err frame of its own, coded "aborted".
  s.control("push", {{"frame", {{"t", "err"}, {"id", "h1"}}}});
  ASSERT_TRUE(eventually([&] { return !s.received("?id=h1").empty(); }));
  EXPECT_EQ(s.received("?id=h1")[0]["raw"], "{\"t\":\"err\",\"id\":\"h1\",\"code\":\"aborted\",\"message\":\"aborted\"}\n");
  EXPECT_TRUE(eventually([&] { return providerStats()["hanging"] == 0; }));

  // The end of the connection abandons what is in flight.
  s.control("push", {{"frame", {{"t", "req"}, {"id", "h2"}, {"method", "POST"}, {"path", "/api/paas/v4/sim/hang"}}}});
  // At 500 events 20 ms apart this stream would run for about ten seconds, so it is still sending
  // when the connection is cut. With h2 it covers both a silent and an active transfer.
  s.control("push", {{"frame", {{"t", "req"}, {"id", "s2"}, {"path", "/api/paas/v4/sim/sse"}, {"query", "n=500&gap_ms=20"}}}});
  ASSERT_TRUE(eventually([&] { return providerStats()["hanging"] == 1 && s.received("?id=s2").size() >= 2; }));
  s.control("close", {{"abort", true}});
  EXPECT_TRUE(eventually([&] { return providerStats()["hanging"] == 0; }));
  // The next connection is welcomed and reports the models again.
  ASSERT_TRUE(eventually([&] { return s.received("?t=models_report&conn=2").size() == 1; }));
  // Two frames, head and end, show that the new connection relays normally after the old one's
  // transfers were dropped.
  auto after = request({{"t", "req"}, {"id", "r3"}, {"path", "/api/paas/v4/sim/empty"}});
  EXPECT_EQ(after.size(), 2u);
}

TEST_F(RelayEndToEnd, OverHttp2WithTls) {
  // Declared before the agent starts, because its URL is the agent's upstream address.
  FrontProcess front(s.sim.providerPort());
  start(front.url());
  ASSERT_TRUE(eventually([&] { return !s.received("?t=models_report").empty(); }));
  auto frames = request({{"t", "req"}, {"id", "h2"}, {"method", "POST"}, {"path", "/api/anthropic/v1/echo"},
                         {"body_b64", base64::encode("x")}});
  ASSERT_EQ(frames.back()["frame"]["t"], "end");
  Json echo = Json::parse(body(frames));
  EXPECT_EQ(echo["protocol"], "HTTP/2.0");
  EXPECT_EQ(echo["path"], "/api/anthropic/v1/echo");
  auto big = request({{"t", "req"}, {"id", "big"}, {"path", "/api/paas/v4/sim/large"}, {"query", "size=3000000"}});
  EXPECT_TRUE(body(big) == largeBody(3'000'000));
  // The front is local to this test while the agent belongs to the fixture and outlives it.
  // Stopping the agent and joining its thread here keeps it from running on after the front is
  // gone.
  s.agent->Stop();
  s.runner.join();
}

}  // namespace
}  // namespace orvane::tunnel::testing
