// Where the tunnel goes: the WebSocket URL derived from the configured
// server, and that URL taken apart for dialing.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace orvane::tunnel {

// The WebSocket URL of the platform's tunnel for a configured server.
std::string tunnelUrl(std::string_view server);

struct Target {
  bool secure = false;     // wss
  std::string host;        // without brackets, without user info
  std::string port;        // the default of the scheme when none is written
  std::string hostHeader;  // host[:port] as written in the URL
  std::string path;        // "/" at least
};

// Takes a ws:// or wss:// URL apart; fails when it cannot be dialed.
Result<Target> parseTarget(std::string_view url);

}  // namespace orvane::tunnel
