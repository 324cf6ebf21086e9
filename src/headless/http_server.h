// A small HTTP/1.1 server for the dashboard and the metrics endpoint. The
// only place that uses Boost.Beast in this program.
//
// Threads: one I/O thread runs every connection; complete requests are
// answered on a few worker threads (a page call can block for seconds), and
// the answers are written back on the I/O thread. Both are owned by the
// server and joined by stop().
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/http_exchange.h"
#include "headless/listen_address.h"
#include "headless/ui_gate.h"

namespace orvane::headless {

struct HttpServerOptions {
  // A request head (request line and headers) longer than this is answered
  // 431 and the connection closed; a body longer than `bodyLimit`, 413.
  std::size_t headLimit = 8 * 1024;
  std::size_t bodyLimit = 1 << 20;
  // Each read of a head or a body, and each write, must end within this.
  std::chrono::milliseconds ioTimeout{30000};
  std::size_t maxConnections = 64;
  std::size_t workers = 4;
  // Runs on the I/O thread once a head has been read, before the body is:
  // a response is sent as it is and the connection closed. Optional.
  std::function<std::optional<app::LocalResponse>(const RequestHead&)> check;
  // Answers a complete request; runs on a worker thread and may block.
  app::LocalHandler handler;
};

class HttpServer {
 public:
  // Binds and listens before returning; nullptr with `err` set on failure.
  static std::unique_ptr<HttpServer> start(const ListenAddress& at, HttpServerOptions opts, std::string& err);
  ~HttpServer();  // stop() with an unlimited wait
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound (the system's choice when port 0 was asked for).
  unsigned short port() const;

  // Closes the listener and every connection and joins the I/O thread, then
  // waits up to `grace` for handlers still running. False when one is still
  // running (a platform call without a time limit): the caller then leaves
  // without destroying what the handlers use. Any thread but the server's.
  bool stop(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decodes %XX escapes in a URL path; the path unchanged when one is malformed.
std::string decodePath(const std::string& path);

}  // namespace orvane::headless
