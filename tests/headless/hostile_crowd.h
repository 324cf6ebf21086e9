// Connections that try to hold an HTTP port shut: each sends part of a
// request (or nothing) and then never another byte.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "eventually.h"
#include "raw_http.h"

namespace orvane::testing {

// One way to hold a connection; `host` is put where a Host header goes.
struct Hold {
  const char* name;
  std::string (*bytes)(const std::string& host);
};

inline const std::vector<Hold>& holds() {
  static const std::vector<Hold> all = {
      {"nothing sent", [](const std::string&) { return std::string(); }},
      {"half a request line", [](const std::string&) { return std::string("GET /metr"); }},
      {"a head without its end",
       [](const std::string& host) { return "GET /metrics HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: "; }},
      {"a chunked head and no body",
       [](const std::string& host) {
         return "GET /metrics HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n";
       }},
      {"a chunked call and half a chunk",
       [](const std::string& host) {
         return "POST /ipc/GetStatus HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n{\"a\":";
       }},
      {"a body promised and not sent",
       [](const std::string& host) {
         return "POST /ipc/GetStatus HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
       }},
  };
  return all;
}

// A connection to 127.0.0.1:`port` held the way `hold` says; -1 when none.
inline int holdOpen(unsigned short port, const std::string& host, const Hold& hold) {
  int fd = connectLoopback(port);
  std::string bytes = hold.bytes(host);
  if (fd >= 0 && !bytes.empty()) (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// `count` connections to 127.0.0.1:`port`, each holding it one way of
// `holds()` in turn. Closes what is left of them when destroyed.
class HostileCrowd {
 public:
  HostileCrowd(unsigned short port, const std::string& host, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      int fd = holdOpen(port, host, holds()[i % holds().size()]);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~HostileCrowd() {
    for (int fd : fds_) close(fd);
  }
  HostileCrowd(const HostileCrowd&) = delete;
  HostileCrowd& operator=(const HostileCrowd&) = delete;

  std::size_t opened() const { return fds_.size(); }

  // How many of them the server has closed (or answered) so far.
  std::size_t endedByServer() const {
    std::vector<pollfd> p;
    for (int fd : fds_) p.push_back({fd, POLLIN, 0});
    poll(p.data(), p.size(), 0);
    std::size_t n = 0;
    for (const auto& e : p) n += (e.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return n;
  }

 private:
  std::vector<int> fds_;
};

}  // namespace orvane::testing
