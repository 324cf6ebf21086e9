// /metrics over HTTP for a scraper: GET or HEAD, no sign-in, and like the
// dashboard only for a Host header that names the listening address (a page
// elsewhere cannot read it after rebinding a name to this machine).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/metrics.h"
#include "headless/http_server.h"
#include "headless/listen_address.h"

namespace orvane::headless {

// Binds and serves. The server's own threads read `metrics`, and `paused`
// when given, until it is stopped; `more`, when given, appends further lines
// (the ledger's counters).
Started<HttpServer> startMetrics(const ListenAddress& at, std::shared_ptr<agent::Metrics> metrics,
                                 std::function<bool()> paused = nullptr,
                                 std::function<void(std::string&)> more = nullptr);

}  // namespace orvane::headless
