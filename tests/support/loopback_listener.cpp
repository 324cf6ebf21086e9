/*
 * Accepts loopback connections on a thread of its own and hands each socket to a callback. The
 * constructor readies the socket and a wake pipe before it starts the thread; the destructor
 * writes to that pipe, joins, and only then closes the descriptors the thread polls.
 */
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace orvane::testing {

LoopbackListener::LoopbackListener(std::function<void(int)> onAccept, const std::string& address)
    : onAccept_(std::move(onAccept)), address_(address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 || (ntohl(sa.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("not a loopback address: " + address);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof sa;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 128) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot listen on " + address);
  }
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackListener::~LoopbackListener() {
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  thread_.join();
  close(fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void LoopbackListener::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accepting, so a wake-up ends the thread even when a connection is waiting
    // too.
    if (p[1].revents) return;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) onAccept_(c);
  }
}

}  // namespace orvane::testing
