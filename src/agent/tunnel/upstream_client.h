// The agent's HTTP client towards the provider, shared by every relay and
// the model report of one agent. libcurl's multi interface runs on the
// agent's own event loop: each socket is watched by that loop's reactor and
// every callback runs there, so a relay needs no lock and no hand-off.
// HTTP/2 where the server offers it, connections reused (a bounded number
// kept idle), redirects never followed, no proxy from the environment, no
// cookies, no overall time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/tunnel/request_checks.h"
#include "common/result.h"

namespace boost::asio {
class io_context;
}

namespace orvane::tunnel {

struct UpstreamRequest {
  std::string method;  // an HTTP token; empty means GET
  std::string url;     // absolute http(s) URL
  // Sent exactly as given, in this order. The client adds only Host and, with
  // a body, Content-Length; it never adds Accept, Expect, Content-Type or
  // User-Agent by itself.
  HeaderList headers;
  std::optional<std::string> body;  // nullopt: no body
  // Ends the whole transfer with an error once passed; zero: no limit.
  std::chrono::milliseconds timeout{0};
};

// One transfer's events, in order, on the loop's thread. Must not block.
// onHead and onData run inside libcurl: a resume() or cancel() called from
// them takes effect once libcurl has returned.
class UpstreamSink {
 public:
  virtual ~UpstreamSink() = default;
  // The final response head (interim 1xx heads are skipped). Header lines
  // come in the order received, names as the server wrote them.
  virtual void onHead(int status, HeaderList headers) = 0;
  // One read of the body, 1 to UpstreamClient::kReadSize bytes. Returning
  // false refuses it: the transfer pauses and offers the same bytes again
  // after UpstreamCall::resume().
  virtual bool onData(const char* data, std::size_t n) = 0;
  // The last event: success when the body ended normally, else the client's
  // error text. Without an onHead before it, no head arrived.
  virtual void onDone(Result<void> outcome) = 0;
};

// Handle of one transfer. The loop's thread only; safe after the client is gone.
class UpstreamCall {
 public:
  virtual ~UpstreamCall() = default;
  // Lets a transfer whose onData refused bytes go on.
  virtual void resume() = 0;
  // Ends the transfer and releases its response; the sink hears nothing more.
  virtual void cancel() = 0;
};

class UpstreamClient {
 public:
  static constexpr std::size_t kReadSize = 32768;

  // Idle provider connections kept for reuse; more are closed as transfers end.
  static constexpr long kMaxIdleConnections = 16;
  // Concurrent transfers per connection cache before a further one is
  // opened, and how many caches at most.
  static constexpr std::size_t kShardTransfers = 256;
  static constexpr std::size_t kMaxShards = 64;
  // Idle connections each further cache keeps: they serve bursts.
  static constexpr long kMaxIdleExtraConnections = 2;

  // Transfers run on `io`'s thread, which must be the only one running it.
  // After `idleRelease` without any transfer the idle connections are
  // closed and freed memory is handed back to the system.
  explicit UpstreamClient(boost::asio::io_context& io,
                          std::chrono::milliseconds idleRelease = std::chrono::seconds(60));
  // Cancels every transfer still running; no callback runs after this
  // returns. Before `io` is destroyed.
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Starts a transfer. A request that must not reach the wire (method not a
  // token, header name not a token, control characters in a header value,
  // a URL the client rejects) fails with the reason; nothing is sent then.
  // The loop's thread.
  Result<std::shared_ptr<UpstreamCall>> start(UpstreamRequest req, std::shared_ptr<UpstreamSink> sink);

  // Number of transfers in progress (for tests and benchmarks). The loop's thread.
  std::size_t active() const;
  // How many of them wait for their sink to take bytes. The loop's thread.
  std::size_t paused() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::tunnel
