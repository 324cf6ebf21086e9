// Serves the app's own URI scheme: every request goes through a LocalHandler
// (the call endpoint in front of the page files) on a worker thread, and the
// answer is handed back to WebKit on the main thread. No socket is involved.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "app/http_exchange.h"
#include "shell/main_queue.h"
#include "shell/worker_pool.h"

namespace orvane::shell {

// The most of a request body that is read; the call endpoint reads no more.
inline constexpr std::size_t kMaxRequestBody = 1024 * 1024;

// True when a request to `path` with Origin header `origin` (nullptr: none) must
// be refused: a call whose Origin is present and is not `appOrigin`.
bool refusedCallOrigin(const std::string& path, const char* origin, const std::string& appOrigin);

class SchemeServer : public std::enable_shared_from_this<SchemeServer> {
 public:
  // `appOrigin` is the page's own origin, e.g. "orvane://app".
  // `answered`, when set, hears of every answer handed back to WebKit (main thread).
  using Answered = std::function<void(const std::string& method, const std::string& path, int status)>;
  // Requests for which `waitsLong` holds (calls with no overall time limit)
  // run on `slowPool`, so they can never take every worker of `pool` and
  // hold up the page's other calls.
  using WaitsLong = std::function<bool(const std::string& path)>;
  static std::shared_ptr<SchemeServer> create(std::string appOrigin, app::LocalHandler handler, WorkerPool& pool,
                                              std::shared_ptr<MainQueue> mainQueue, Answered answered = nullptr,
                                              WorkerPool* slowPool = nullptr, WaitsLong waitsLong = nullptr);

  // WebKit's scheme callback. Main thread.
  void start(WebKitURISchemeRequest* request);

  // Fails the requests still waiting for an answer and drops later answers.
  // Call on the main thread before WebKit goes away.
  void close();

 private:
  SchemeServer() = default;
  void finish(std::uint64_t id, const app::LocalResponse& response);

  struct Pending {
    WebKitURISchemeRequest* request;
    std::string method;
    std::string path;
  };

  std::string appOrigin_;
  app::LocalHandler handler_;
  WorkerPool* pool_ = nullptr;
  WorkerPool* slowPool_ = nullptr;
  WaitsLong waitsLong_;
  std::shared_ptr<MainQueue> mainQueue_;
  // Main thread only.
  std::map<std::uint64_t, Pending> pending_;
  Answered answered_;
  std::uint64_t nextId_ = 1;
  bool closed_ = false;
};

}  // namespace orvane::shell
