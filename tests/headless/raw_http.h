// Plain HTTP/1.1 over a loopback socket, byte for byte as the test writes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvane::testing {

struct RawReply {
  int status = 0;  // 0: no reply (the connection closed or timed out first)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  bool has(const std::string& prefix) const {
    for (const auto& [n, v] : headers) {
      if (strncasecmp(n.c_str(), prefix.c_str(), prefix.size()) == 0) return true;
    }
    return false;
  }
};

// A connected socket to 127.0.0.1:`port`, or -1.
inline int connectLoopback(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads one reply (by Content-Length) or until close.
inline RawReply rawHttp(unsigned short port, const std::string& request) {
  RawReply r;
  int fd = connectLoopback(port);
  if (fd < 0) return r;
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before reading everything
    sent += static_cast<std::size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.raw.append(buf, static_cast<std::size_t>(n));
    auto end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto cl = r.raw.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) {
      std::size_t len = std::stoul(r.raw.substr(cl + 16));
      if (r.raw.size() >= end + 4 + len) break;
    }
  }
  close(fd);
  auto end = r.raw.find("\r\n\r\n");
  if (r.raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::stoi(r.raw.substr(9, 3));
  std::size_t line = r.raw.find("\r\n") + 2;
  while (line < end) {
    std::size_t next = r.raw.find("\r\n", line);
    std::string h = r.raw.substr(line, next - line);
    auto colon = h.find(':');
    r.headers.emplace_back(h.substr(0, colon), h.substr(colon + 2));
    line = next + 2;
  }
  r.body = r.raw.substr(end + 4);
  return r;
}

// Waits for the server to end the connection (the event, not a time).
inline bool closedByServer(int fd) {
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

}  // namespace orvane::testing
