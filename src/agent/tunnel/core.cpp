/*
 * Guards the way onto the agent's loop: queueing and detaching share one mutex, so once detach
 * returns, post and dispatch no longer touch io_ and it can be destroyed.
 */
#include "agent/tunnel/core.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "agent/tunnel/tls_client.h"

namespace orvane::tunnel {

Core::Core(boost::asio::io_context& io, std::shared_ptr<const RelayEnv> env) : io_(io), env_(std::move(env)) {}

Core::~Core() = default;

TlsClient& Core::tls() {
  if (!tls_) tls_ = std::make_unique<TlsClient>();
  return *tls_;
}

void Core::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (attached_) boost::asio::post(io_, std::move(fn));
}

void Core::dispatch(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!attached_) return;
    if (!io_.get_executor().running_in_this_thread()) {
      boost::asio::post(io_, std::move(fn));
      return;
    }
  }
  // Runs outside the lock, since fn may itself call post or dispatch, which take mu_ again.
  fn();
}

void Core::detach() {
  std::lock_guard<std::mutex> lock(mu_);
  attached_ = false;
}

}  // namespace orvane::tunnel
