// Where the dashboard and the metrics listen: an IP address and a port.
#pragma once

#include <string>

#include "common/result.h"

namespace orvane::headless {

struct ListenAddress {
  std::string ip;  // numeric, without brackets
  unsigned short port = 0;
  bool loopback = false;
  bool v6 = false;

  // "127.0.0.1:8780" or "[::1]:8780": what a browser puts in the Host header.
  std::string hostPort() const;
};

// Parses "ADDRESS:PORT" ("localhost" means 127.0.0.1; IPv6 in brackets).
// An IPv4 address written as IPv6 ([::ffff:a.b.c.d]) counts as that IPv4
// address: a wildcard there is a wildcard, a loopback one is loopback.
// A wildcard address (0.0.0.0, ::, ::ffff:0.0.0.0) is refused: the dashboard checks every
// request's Host header against the one address it listens on. Port 0 asks
// the system for a free port (tests). A failure says why in the run's language.
Result<ListenAddress> parseListenAddress(const std::string& text);

// True when a Host header names `at`: its address and port as a browser
// writes them, or "localhost" with the port when `at` is loopback (a foreign
// DNS server cannot rebind that name). No other name: no DNS rebinding.
bool hostNamesAddress(const ListenAddress& at, const std::string& host);

}  // namespace orvane::headless
