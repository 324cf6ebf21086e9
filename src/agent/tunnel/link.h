// What a relay task and the model report need of their welcomed tunnel
// connection. The connection serialises every write; a writer learns through
// its callback when its own message is on the wire (that is the relay's
// backpressure). Everything here runs on the connection's thread.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/tunnel/inflight.h"

namespace orvane::tunnel {

class Link {
 public:
  virtual ~Link() = default;

  // `ec` is clear when the message was written.
  using Done = std::function<void(const boost::system::error_code& ec)>;

  // Queues one text message; messages go out whole, one at a time, in queue
  // order. `done` runs later (never inside send) once the message is written
  // or failed; after the connection has ended it runs with an error and
  // nothing is written.
  virtual void send(std::string message, Done done) = 0;
  // Told when a borrowed message is written or failed.
  class Writer {
   public:
    virtual ~Writer() = default;
    virtual void written(const boost::system::error_code& ec) = 0;
  };
  // The same for a message that `writer` keeps: its bytes stay untouched
  // until written() has run. Neither copies nor allocates, so a body chunk
  // costs nothing here.
  virtual void sendView(std::string_view message, std::shared_ptr<Writer> writer) = 0;

  // Runs `fn` later on the connection's thread. Dropped (never run) once the
  // agent that owns the connection is gone.
  virtual void post(std::function<void()> fn) = 0;

  // The connection's in-flight table.
  virtual InflightTable& table() = 0;

  // One-shot timer whose `fn` runs on the connection's thread; the returned
  // function stops it (safe to call more than once).
  virtual std::function<void()> startTimer(std::chrono::milliseconds after, std::function<void()> fn) = 0;
};

}  // namespace orvane::tunnel
