// The dashboard's transport on its own: a handler that throws is answered
// 500 and the server goes on; a request that waits without limit runs apart
// from the workers that answer the others; connections that never finish a
// request cannot hold the port shut.
#include "headless/http_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>

#include "agent/metrics.h"
#include "eventually.h"
#include "headless/metrics_server.h"
#include "hostile_crowd.h"
#include "raw_http.h"
#include "started_text.h"

namespace orvane::headless {
namespace {

using testing::closedByServer;
using testing::rawHttp;

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"; }

TEST(HttpServer, AThrowingHandlerIsAnswered500AndTheServerGoesOn) {
  HttpServerOptions o;
  o.workers = 1;
  o.handler = [](const app::LocalRequest& req) -> app::LocalResponse {
    if (req.path == "/throw") throw std::runtime_error("boom");
    if (req.path == "/throw-anything") throw 7;
    return app::LocalResponse{200, {}, "fine"};
  };
  auto started = HttpServer::start({"127.0.0.1", 0, true, false}, std::move(o));
  ASSERT_TRUE(started) << whyNot(started);
  auto server = std::move(*started);
  for (const char* path : {"/throw", "/throw-anything"}) {
    auto r = rawHttp(server->port(), get(path));
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, R"({"__err":"internal error"})") << path;
  }
  EXPECT_EQ(rawHttp(server->port(), get("/")).body, "fine");
  EXPECT_TRUE(server->stop(std::chrono::seconds(10)));
}

TEST(HttpServer, SlowRequestsLeaveTheWorkersFree) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> slowStarted;
  HttpServerOptions o;
  o.workers = 1;
  o.slowWorkers = 1;
  o.isSlow = [](const std::string& path) { return path == "/slow"; };
  o.handler = [&](const app::LocalRequest& req) {
    if (req.path == "/slow") {
      slowStarted.set_value();
      released.wait();
    }
    return app::LocalResponse{200, {}, req.path};
  };
  auto started = HttpServer::start({"127.0.0.1", 0, true, false}, std::move(o));
  ASSERT_TRUE(started) << whyNot(started);
  auto server = std::move(*started);
  auto slow = std::async(std::launch::async, [&] { return rawHttp(server->port(), get("/slow")); });
  slowStarted.get_future().wait();
  // The only ordinary worker still answers while the slow one waits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rawHttp(server->port(), get("/status")).body, "/status");
  release.set_value();
  EXPECT_EQ(slow.get().body, "/slow");
  EXPECT_TRUE(server->stop(std::chrono::seconds(10)));
}

// A server that answers "fine", with `slots` connections and the same
// deadline for the head and the body.
std::unique_ptr<HttpServer> startFine(std::size_t slots, std::chrono::milliseconds deadline) {
  HttpServerOptions o;
  o.maxConnections = slots;
  o.headTimeout = deadline;
  o.bodyTimeout = deadline;
  o.handler = [](const app::LocalRequest&) { return app::LocalResponse{200, {}, "fine"}; };
  auto server = HttpServer::start({"127.0.0.1", 0, true, false}, std::move(o));
  EXPECT_TRUE(server) << whyNot(server);
  return server ? std::move(*server) : nullptr;
}

TEST(HttpServer, AFailedStartSaysWhatFailedAndWhere) {
  auto taken = startFine(1, std::chrono::hours(1));
  ASSERT_TRUE(taken);
  struct Row {
    ListenAddress at;
    ListenFailure::Kind kind;
    std::string address;
  };
  const Row rows[] = {
      {{"127.0.0.1", taken->port(), true, false}, ListenFailure::Kind::CannotListen,
       "127.0.0.1:" + std::to_string(taken->port())},
      {{"127.0.0.1.5", 8780, true, false}, ListenFailure::Kind::BadAddress, "127.0.0.1.5"},
  };
  for (const auto& r : rows) {
    auto started = HttpServer::start(r.at, HttpServerOptions{});
    ASSERT_FALSE(started) << r.address;
    EXPECT_EQ(started.error().kind, r.kind) << r.address;
    EXPECT_EQ(started.error().address, r.address);
    EXPECT_FALSE(started.error().cause.empty()) << r.address;
  }
}

TEST(HttpServer, EachPhaseOfARequestHasItsDeadline) {
  auto server = startFine(64, std::chrono::milliseconds(100));
  ASSERT_TRUE(server);
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  for (const auto& hold : testing::holds()) {
    int fd = testing::holdOpen(server->port(), host, hold);
    EXPECT_TRUE(closedByServer(fd)) << hold.name;
    close(fd);
  }
  EXPECT_EQ(rawHttp(server->port(), get("/")).body, "fine");
}

TEST(HttpServer, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  // Deadlines that never come in this test: only making room frees a slot.
  auto server = startFine(4, std::chrono::hours(1));
  ASSERT_TRUE(server);
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  for (const auto& hold : testing::holds()) {
    // Every slot held this one way, before the head or in the body...
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) held.push_back(testing::holdOpen(server->port(), host, hold));
    // ...and a request still gets through, in place of the longest waiting.
    EXPECT_EQ(rawHttp(server->port(), get("/")).body, "fine") << hold.name;
    EXPECT_TRUE(closedByServer(held.front())) << hold.name;
    for (int fd : held) close(fd);
  }
}

TEST(HttpServer, HostileConnectionsCannotHoldTheMetricsPortShut) {
  // The metrics server as shipped (its slots, its deadlines): room is made
  // by closing the connection that waited longest, whatever it waits in.
  auto metrics = std::make_shared<agent::Metrics>();
  auto started = startMetrics({"127.0.0.1", 0, true, false}, metrics);
  ASSERT_TRUE(started) << whyNot(started);
  auto server = std::move(*started);
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  testing::HostileCrowd crowd(server->port(), host, 200);
  ASSERT_EQ(crowd.opened(), 200u);
  // Taken in: all but the newest 64 (the slots) were closed to make room.
  ASSERT_TRUE(testing::eventually([&] { return crowd.endedByServer() >= 200 - 64; }));

  const auto asked = std::chrono::steady_clock::now();
  auto r = rawHttp(server->port(), "GET /metrics HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("# TYPE "), std::string::npos);
  // Reported, not asserted: speed is for the benchmarks.
  std::printf("scrape answered in %.1f ms with 200 hostile connections\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_TRUE(server->stop(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace orvane::headless
