// One life of the tunnel connection, and what it shares with the agent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace orvane::agent {
struct Config;
struct Options;
}

namespace orvane::tunnel {

class UpstreamClient;

// The platform's close frame, when it ended the connection with one.
struct CloseInfo {
  int code = 0;
  std::string reason;
};

// Why a connection ended: the text shown to the user, and the close frame
// behind it if there was one.
struct EndReason {
  std::string text;
  std::optional<CloseInfo> close;
};

// What outlives the agent's run for the objects a relay may still hold: the
// way onto the agent's thread, closed when the agent goes away.
class Core {
 public:
  Core(boost::asio::io_context& io, UpstreamClient* upstream, std::string officialKey, std::string upstreamBase,
       std::chrono::milliseconds requestLimit);

  // Queues `fn` on the agent's thread; dropped once the agent is gone.
  void post(std::function<void()> fn);
  // Runs `fn` now when called on the agent's thread, else like post.
  void dispatch(std::function<void()> fn);
  // The agent is going away: nothing is queued any more.
  void detach();

  boost::asio::io_context* io() const { return io_; }  // agent's thread only
  UpstreamClient& upstream() { return *upstream_; }   // agent's thread only

  const std::string officialKey;
  const std::string upstreamBase;
  const std::chrono::milliseconds requestLimit;

 private:
  std::mutex mu_;
  boost::asio::io_context* io_;
  UpstreamClient* upstream_;
};

// An open connection as the agent's loop sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection at once; whatever step is in progress fails with
  // `cause` as its text. Agent's thread only.
  virtual void closeNow(std::string cause) = 0;
};

// What a connection needs of its agent; called on the agent's thread.
struct SessionHost {
  const agent::Config* cfg;
  const agent::Options* opts;
  std::shared_ptr<Core> core;
  std::function<void(bool online, std::string detail)> setStatus;
  std::function<void()> incReq;
};

// The WebSocket URL of the platform's tunnel for a configured server.
std::string tunnelUrl(std::string_view server);

// The machine's host name, or "" when it cannot be read.
std::string osHostname();

// Starts one connection on the agent's thread and returns it at once; `done`
// runs once, on that thread, with the reason it ended.
std::shared_ptr<Connection> runOnce(SessionHost host, std::function<void(EndReason)> done);

}  // namespace orvane::tunnel
