// What a relay task and the model report need of their welcomed tunnel
// connection. The connection serialises every write; a writer learns through
// its callback when its own message is on the wire (that is the relay's
// backpressure).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/tunnel/inflight.h"

namespace orvane::tunnel {

class UpstreamClient;

class Link {
 public:
  virtual ~Link() = default;

  // `err` is empty when the message was written.
  using Done = std::function<void(const std::string& err)>;

  // Queues one text message; messages go out whole, one at a time, in queue
  // order. `done` runs on the connection's thread once the message is written
  // or failed; after the connection has ended it runs with an error and
  // nothing is written. Any thread.
  virtual void send(std::string message, Done done) = 0;

  // Runs `fn` on the connection's thread. Dropped (never run) once the agent
  // that owns the connection is gone. Any thread.
  virtual void post(std::function<void()> fn) = 0;

  // The connection's in-flight table; only on the connection's thread.
  virtual InflightTable& table() = 0;

  // One-shot timer whose `fn` runs on the connection's thread; the returned
  // function stops it (safe to call more than once, on the connection's thread).
  virtual std::function<void()> startTimer(std::chrono::milliseconds after, std::function<void()> fn) = 0;

  // Settings of the agent that owns the connection.
  virtual const std::string& officialKey() const = 0;
  virtual const std::string& upstreamBase() const = 0;
  virtual std::chrono::milliseconds requestLimit() const = 0;
  virtual UpstreamClient& upstream() = 0;
};

}  // namespace orvane::tunnel
