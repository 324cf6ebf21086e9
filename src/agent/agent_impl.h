// The agent's internals, shared by the reconnect loop and the tunnel session.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/tunnel/core.h"
#include "agent/tunnel/session.h"
#include "agent/tunnel/upstream_client.h"

namespace orvane::agent {

// The current local time as RFC 3339 to the second with the zone offset
// ("Z" at offset zero).
std::string rfc3339Now();

// The delay after one more connection end: doubled, never beyond `maxDelay`.
std::chrono::nanoseconds nextDelay(std::chrono::nanoseconds delay, std::chrono::nanoseconds maxDelay);

// Whether a connection's end means the platform no longer accepts the agent
// token. Decided from the platform's close frame only, never from error text
// that merely happens to contain the digits (an address or port).
bool isInvalidTokenErr(const tunnel::EndReason& reason);

struct Agent::Impl {
  Impl(Config c, OnChange cb, Options o);

  void setStatus(bool online, std::string detail, tunnel::Offline why = {});
  void incReq();
  void notify(const agent::Status& copy);

  // The reconnect loop, run as steps on `io`.
  void connect();
  void connectionEnded(tunnel::EndReason reason);
  void finishRun();

  const Config cfg;
  const OnChange onChange;
  const Options opts;

  mutable std::mutex mu;  // guards `status` only
  agent::Status status;

  std::atomic<bool> stopped{false};
  bool ran = false;

  // Torn down in a fixed order by ~Agent: the provider client (whose
  // sockets and timers belong to the io_context) goes first, the
  // io_context with whatever is still queued in it last. The client lives
  // here rather than with a connection, so provider connections are reused
  // across tunnel reconnects.
  std::unique_ptr<boost::asio::io_context> io;
  std::unique_ptr<tunnel::UpstreamClient> upstream;
  std::shared_ptr<tunnel::RelayEnv> env;
  std::shared_ptr<tunnel::Core> core;
  bool dialed = false;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::unique_ptr<boost::asio::steady_timer> waitTimer;
  std::shared_ptr<tunnel::Connection> current;  // the open connection, if any
  std::chrono::nanoseconds delay;
};

}  // namespace orvane::agent
