// A listening socket on loopback with its own accepting thread: the base of
// every hand-made server a test needs (stalled, scripted, raw).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace orvane::testing {

// `onAccept` runs on the listener's thread for each connection and owns the
// socket it is given. The destructor stops accepting and joins the thread
// (waiting for an `onAccept` in progress) before it returns.
class LoopbackListener {
 public:
  // `address` is a 127.x.y.z address; the port is the kernel's choice.
  // Throws std::runtime_error when it cannot listen.
  explicit LoopbackListener(std::function<void(int fd)> onAccept, const std::string& address = "127.0.0.1");
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  unsigned short port() const { return port_; }
  std::string origin() const { return "http://" + address_ + ":" + std::to_string(port_); }

 private:
  void serve();  // the listener's thread

  std::function<void(int)> onAccept_;
  std::string address_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace orvane::testing
