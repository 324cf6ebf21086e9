// A service manager's notify socket as a test holds it: an AF_UNIX datagram
// socket bound at a path or an abstract name, and the datagrams it got.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "wait_scale.h"

namespace orvane::testing {

class NotifySocket {
 public:
  // `address` as $NOTIFY_SOCKET gives it: a path, or '@' and an abstract name.
  explicit NotifySocket(std::string address) : address_(std::move(address)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, address_.data(), address_.size());
    if (at.sun_path[0] == '@') at.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), length) != 0)
      throw std::runtime_error("cannot bind the notify socket " + address_);
  }
  ~NotifySocket() {
    close(fd_);
    if (address_[0] == '/') unlink(address_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& address() const { return address_; }

  // The next datagram; nullopt when none came within the (generous) limit.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(scaledLimit(limit).count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Reads datagrams until one equals `want`; false when none did in time.
  bool waitFor(const std::string& want, std::string* seen = nullptr) {
    while (auto d = next()) {
      if (seen) *seen += *d + "|";
      if (*d == want) return true;
    }
    return false;
  }

 private:
  std::string address_;
  int fd_ = -1;
};

}  // namespace orvane::testing
