// The dashboard's transport on its own: a handler that throws is answered
// 500 and the server goes on; a request that waits without limit runs apart
// from the workers that answer the others.
#include "headless/http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "raw_http.h"

namespace orvane::headless {
namespace {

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
  std::string err;
  auto server = HttpServer::start({"127.0.0.1", 0, true, false}, std::move(o), err);
  ASSERT_TRUE(server) << err;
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
  std::string err;
  auto server = HttpServer::start({"127.0.0.1", 0, true, false}, std::move(o), err);
  ASSERT_TRUE(server) << err;
  auto slow = std::async(std::launch::async, [&] { return rawHttp(server->port(), get("/slow")); });
  slowStarted.get_future().wait();
  // The only ordinary worker still answers while the slow one waits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rawHttp(server->port(), get("/status")).body, "/status");
  release.set_value();
  EXPECT_EQ(slow.get().body, "/slow");
  EXPECT_TRUE(server->stop(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace orvane::headless
