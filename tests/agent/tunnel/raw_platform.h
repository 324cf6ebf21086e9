// A bare WebSocket platform on a raw socket, for what the simulator cannot
// do: forge a frame header, or fall silent while keeping the connection
// open (a black hole). Each connection gets the upgrade and a welcome, then
// the chosen behaviour; its socket stays open until the platform goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "loopback_listener.h"

namespace orvane::testing {

class RawPlatform {
 public:
  enum class After {
    Silent,      // reads nothing, sends nothing, answers no ping
    HugeHeader,  // a binary frame announcing 2^63-1 bytes, then one byte
  };

  explicit RawPlatform(After after)
      : after_(after), listener_(std::in_place, [this](int fd) { serve(fd); }) {}
  ~RawPlatform() {
    listener_.reset();  // joined: no connection comes in after this
    for (int fd : open_) close(fd);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_->port()); }
  int connections() const { return connections_.load(); }

 private:
  // The listener's thread, one connection at a time.
  void serve(int fd) {
    open_.push_back(fd);
    if (upgrade(fd)) {
      connections_++;
      if (after_ == After::HugeHeader) {
        const unsigned char forged[] = {0x82, 0x7f, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 'x'};
        sendAll(fd, std::string(reinterpret_cast<const char*>(forged), sizeof forged));
      }
    }
  }

  bool upgrade(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    auto at = req.find(field);
    if (at == std::string::npos) return false;
    std::string key = req.substr(at + field.size(), req.find("\r\n", at) - at - field.size());
    std::string material = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
    std::string welcome = "{\"t\":\"welcome\"}";
    return sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + base64::encode(digest, sizeof digest) + "\r\n\r\n" +
                       std::string{'\x81', static_cast<char>(welcome.size())} + welcome);
  }

  static bool sendAll(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  After after_;
  std::atomic<int> connections_{0};
  std::vector<int> open_;  // the listener's thread's, then the destructor's
  std::optional<LoopbackListener> listener_;  // last: it stops first
};

}  // namespace orvane::testing
