// The agent's event loop as everything it runs sees it: the one way onto
// its thread from outside, and what every relay of the agent shares.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "agent/tunnel/relay_env.h"

namespace boost::asio {
class io_context;
}

namespace orvane::tunnel {

class TlsClient;

class Core {
 public:
  Core(boost::asio::io_context& io, std::shared_ptr<const RelayEnv> env);
  ~Core();

  // Queues `fn` on the agent's thread; dropped once the agent is gone. Any thread.
  void post(std::function<void()> fn);
  // Runs `fn` now when called on the agent's thread, else like post.
  void dispatch(std::function<void()> fn);
  // The agent is going away: nothing is queued any more. Any thread.
  void detach();

  boost::asio::io_context& io() const { return io_; }  // agent's thread only
  const std::shared_ptr<const RelayEnv>& env() const { return env_; }
  // The agent's TLS context towards the platform, made on first use and
  // shared by all its connections. Agent's thread only.
  TlsClient& tls();

 private:
  std::mutex mu_;
  bool attached_ = true;
  boost::asio::io_context& io_;
  const std::shared_ptr<const RelayEnv> env_;
  std::unique_ptr<TlsClient> tls_;
};

}  // namespace orvane::tunnel
