// A small HTTP/1.1 server for the dashboard and the metrics endpoint. The
// only place that uses Boost.Beast in this program.
//
// Threads: one I/O thread runs every connection; complete requests are
// answered on a few worker threads (a page call can block for seconds), and
// the answers are written back on the I/O thread. Requests that may wait
// without limit run on workers of their own. All are owned by the server
// and joined by stop().
//
// The target's path is decoded once, here: the check and the handler read
// the same text. A malformed escape, an escaped NUL or a second Host header
// is answered 400. A HEAD request is answered with the length GET would have.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/http_exchange.h"
#include "common/result.h"
#include "headless/listen_address.h"
#include "headless/ui_gate.h"

namespace orvane::headless {

struct HttpServerOptions {
  // A request head (request line and headers) longer than this is answered
  // 431 and the connection closed; a body longer than `bodyLimit`, 413.
  std::size_t headLimit = 8 * 1024;
  std::size_t bodyLimit = 1 << 20;
  // A connection must send a complete request head within this of being
  // accepted or of its previous answer; an idle one is closed then.
  std::chrono::milliseconds headTimeout{5000};
  // The whole body must arrive within this of the head's end.
  std::chrono::milliseconds bodyTimeout{10000};
  // Each answer must be written within this.
  std::chrono::milliseconds writeTimeout{30000};
  // At the cap, a new connection closes the one that has waited longest
  // without sending a complete request, whatever it waits in (its head, its
  // body, or lingering after a refusal); when every one is busy with an
  // answer, the new one is closed.
  std::size_t maxConnections = 64;
  std::size_t workers = 4;
  // Requests for which `isSlow` holds (paths) run on `slowWorkers` threads.
  std::size_t slowWorkers = 2;
  std::function<bool(const std::string& path)> isSlow;
  // Runs on the I/O thread once a head has been read, before the body is:
  // a response is sent as it is and the connection closed. Optional.
  std::function<std::optional<app::LocalResponse>(const RequestHead&)> check;
  // Answers a complete request; runs on a worker thread and may block. One
  // that throws is answered 500.
  app::LocalHandler handler;
};

// Why a server did not start, as values: the face that tells a person words
// it in the run's language.
struct ListenFailure {
  enum class Kind {
    BadAddress,    // `address` (an IP) is not one the system takes
    CannotListen,  // binding or listening on `address` ("ip:port") failed
  };
  Kind kind = Kind::CannotListen;
  std::string address;
  std::string cause;  // the system's own words
  int err = 0;        // its errno, when the system gave one
};

// A server, or why it did not start.
template <class Server>
using Started = Result<std::unique_ptr<Server>, ListenFailure>;

class HttpServer {
 public:
  // Binds and listens before returning.
  static Started<HttpServer> start(const ListenAddress& at, HttpServerOptions opts);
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

// Decodes %XX escapes in a URL path; nullopt when one is malformed or
// decodes to NUL.
std::optional<std::string> decodePath(std::string_view path);

}  // namespace orvane::headless
