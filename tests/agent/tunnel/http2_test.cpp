// The relay over HTTP/2 with TLS: Debian's nginx in front of the provider
// simulator, trusted through a throw-away CA.
#include <random>

#include "tunnel/relay_fixture.h"

namespace orvane::tunnel::testing {
namespace {

// The front process is shared by the whole suite, while each test gets its own link in SetUp, so
// transfers and frames of one test do not show up in the next.
class Http2Relay : public RelayTest {
 protected:
  static void SetUpTestSuite() {
    RelayTest::SetUpTestSuite();
    // The front needs the provider's port, so the base class must have started the simulator by
    // now; teardown runs the other way round.
    front_ = new FrontProcess(sim_->providerPort());
  }
  static void TearDownTestSuite() {
    delete front_;
    front_ = nullptr;
    RelayTest::TearDownTestSuite();
  }
  void SetUp() override { link_ = makeLink(front_->url()); }

  static inline FrontProcess* front_ = nullptr;
};

TEST_F(Http2Relay, RequestArrivesOverHttp2) {
  auto frames = roundTrip(req("e", "POST", "/api/paas/v4/echo", "q=1", {{"host", "evil.example"}, {"x-a", "b"}}, "body"));
  ASSERT_EQ(frames.back()["t"], "end");
  Json echo = Json::parse(bodyOf(frames));
  EXPECT_EQ(echo["protocol"], "HTTP/2.0");
  // The buyer's host header must lose to the target's own address. The search is from the right
  // because the URL's scheme also contains a colon.
  EXPECT_EQ(headerOf(echo, "Host"), "127.0.0.1:" + front_->url().substr(front_->url().rfind(':') + 1));
  EXPECT_EQ(headerOf(echo, "Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(headerOf(echo, "Accept-Encoding"), "identity");
  EXPECT_EQ(headerOf(echo, "X-A"), "b");
  EXPECT_EQ(headerOf(echo, "Content-Length"), "4");
  // The buyer sent no accept header, and the relay must not let one be added on the way.
  EXPECT_EQ(headerOf(echo, "Accept"), "<absent>");
  EXPECT_EQ(base64::decode(echo["body_b64"].get<std::string>()).valueOr("<not base64>"), "body");
}

TEST_F(Http2Relay, StreamsAndFailures) {
  auto sse = roundTrip(req("s", "GET", "/api/paas/v4/sim/sse", "n=4&gap_ms=50"));
  EXPECT_EQ(sse.back()["t"], "end");
  EXPECT_NE(bodyOf(sse).find("data: [DONE]"), std::string::npos);

  auto redirect = roundTrip(req("r", "GET", "/api/paas/v4/sim/redirect"));
  EXPECT_EQ(redirect.front()["status"], 302);

  auto broken = roundTrip(req("b", "GET", "/api/paas/v4/sim/broken", "after=5"));
  EXPECT_EQ(broken.front()["t"], "head");
  // The head has already gone out when the body breaks, so the failure can only be told in the
  // last frame, not in the status.
  EXPECT_EQ(broken.back()["code"], "upstream_failed");
}

// Many paused and resumed streams multiplexed on one connection, with a
// tunnel that is slow and sometimes stops: every body must arrive whole.
TEST_F(Http2Relay, PauseAndResumeUnderLoad) {
  const int streams = 24;
  const std::size_t size = 1'500'000;
  link_->setWriteDelay(std::chrono::microseconds(30));
  for (int i = 0; i < streams; ++i) {
    // Piece sizes run from 1000 bytes for stream 0 to 208000 for stream 23, so the streams hit the
    // stalls at different points of their bodies.
    relay(link_, req("p" + std::to_string(i), "GET", "/api/paas/v4/sim/large",
                     "size=" + std::to_string(size) + "&piece=" + std::to_string(1000 + 9000 * i)));
  }
  // A fixed seed gives the same sequence of pauses, each 0 to 29 ms, on every run.
  std::mt19937 rng(7);
  auto allDone = [&] {
    for (int i = 0; i < streams; ++i) {
      if (!link_->finished("p" + std::to_string(i))) return false;
    }
    return true;
  };
  // Stall the tunnel now and then while the streams run.
  for (int round = 0; round < 40 && !allDone(); ++round) {
    link_->hold(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
    link_->hold(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
  }
  std::string want = largeBody(size);
  for (int i = 0; i < streams; ++i) {
    auto frames = waitFinal(link_, "p" + std::to_string(i), std::chrono::seconds(120));
    EXPECT_EQ(frames.back()["t"], "end") << i;
    // Compared as a bool so that a mismatch does not print two bodies of 1.5 MB.
    EXPECT_TRUE(bodyOf(frames) == want) << "stream " << i << " differs";
  }
}

TEST_F(Http2Relay, CancelDuringStreaming) {
  relay(link_, req("c", "GET", "/api/paas/v4/sim/sse", "n=200&gap_ms=20"));
  // Two frames prove that the stream is under way, so the cancel hits a running transfer and not
  // one still being set up.
  ASSERT_TRUE(eventually([&] { return framesFor(link_, "c").size() >= 2; }));
  link_->cancel("c");
  ASSERT_TRUE(eventually([&] { return link_->activeTransfers() == 0 && link_->tableSize() == 0; }));
  for (auto& f : framesFor(link_, "c")) EXPECT_FALSE(isFinal(f));
  // The connection stays usable for the next request.
  auto frames = roundTrip(req("after", "GET", "/api/paas/v4/echo"));
  EXPECT_EQ(Json::parse(bodyOf(frames))["protocol"], "HTTP/2.0");
}

}  // namespace
}  // namespace orvane::tunnel::testing
