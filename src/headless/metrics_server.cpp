/*
 * Serves one path, /metrics, on an HttpServer set up with three callbacks' worth of state. A
 * request passes the Host check first; the handler then picks 404, 405 or a freshly rendered body.
 */
#include "headless/metrics_server.h"

#include <atomic>

#include "headless/metrics_text.h"
#include "headless/ui_gate.h"

namespace orvane::headless {

Started<HttpServer> startMetrics(const ListenAddress& at, std::shared_ptr<agent::Metrics> metrics,
                                 std::function<bool()> paused, std::function<void(std::string&)> more) {
  // The port is known once bound (it may be the system's choice); until then
  // every Host is refused.
  auto bound = std::make_shared<std::atomic<unsigned short>>(0);
  HttpServerOptions o;
  o.workers = 1;
  o.slowWorkers = 1;
  o.bodyLimit = 0;
  o.check = [at, bound](const RequestHead& head) -> std::optional<app::LocalResponse> {
    ListenAddress named = at;
    // With `at` on port 0 and the system choosing 41873, Host is compared with 41873, not 0.
    named.port = bound->load();
    if (named.port == 0 || !hostNamesAddress(named, head.host)) return forbidden();
    return std::nullopt;
  };
  o.handler = [metrics, paused, more](const app::LocalRequest& req) {
    app::LocalResponse r;
    if (req.path != "/metrics") {
      r.status = 404;
    } else if (req.method != "GET" && req.method != "HEAD") {
      r.status = 405;
    } else {
      r.headers.emplace_back("Content-Type", kMetricsContentType);
      // Without a `paused` callback the gauge is left out rather than shown as 0.
      r.body = renderMetrics(*metrics, paused ? std::optional<bool>(paused()) : std::nullopt);
      // Appends, so it has to follow the assignment of the body.
      if (more) more(r.body);
    }
    return r;
  };
  auto server = HttpServer::start(at, std::move(o));
  if (server) bound->store((*server)->port());
  return server;
}

}  // namespace orvane::headless
