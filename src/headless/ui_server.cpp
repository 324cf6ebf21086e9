/*
 * Puts the dashboard behind its gate: the HTTP server asks the check callback about a request's
 * head, and the handler answers through page::serveBrowser. The gate needs the bound port for its
 * Host test and cookie name, so the server starts first and the callback finds the gate later in a
 * shared slot.
 */
#include "headless/ui_server.h"

#include <mutex>

#include "headless/headless_desktop.h"
#include "page/browser_face.h"
#include "page/call_router.h"

namespace orvane::headless {
namespace {

// The gate is made once the port is bound (it may be the system's choice);
// a request that arrives before that is refused.
struct GateSlot {
  std::mutex mu;
  std::shared_ptr<UiGate> gate;
  // Hands out a shared copy, so the gate's check runs without holding this lock.
  std::shared_ptr<UiGate> get() {
    std::lock_guard<std::mutex> lock(mu);
    return gate;
  }
};

}  // namespace

app::AppOptions browserAppOptions(app::AppOptions base) {
  base.desktop = std::make_shared<HeadlessDesktop>();
  return base;
}

Started<UiServer> UiServer::start(app::App& app, UiGateOptions gate, HttpServerOptions http) {
  std::unique_ptr<UiServer> s(new UiServer());
  auto slot = std::make_shared<GateSlot>();
  http.check = [slot](const RequestHead& head) -> std::optional<app::LocalResponse> {
    auto g = slot->get();
    return g ? g->check(head) : std::optional<app::LocalResponse>(forbidden());
  };
  http.handler = [&app](const app::LocalRequest& req) { return page::serveBrowser(app, req); };
  http.isSlow = [](const std::string& path) { return page::isSlowCall(path); };
  auto started = HttpServer::start(gate.address, std::move(http));
  if (!started) return started.error();
  s->http_ = std::move(*started);
  // If port 0 was asked for, this is the number the system chose.
  gate.address.port = s->http_->port();
  s->gate_ = std::make_shared<UiGate>(std::move(gate));
  std::lock_guard<std::mutex> lock(slot->mu);
  slot->gate = s->gate_;
  return s;
}

}  // namespace orvane::headless
