/*
 * Builds the tunnel's WebSocket URL from the configured server, then splits such a URL into the
 * parts needed for dialing. parseTarget accepts only the lowercase ws and wss schemes, the two
 * that tunnelUrl produces.
 */
#include "agent/tunnel/target.h"

#include <string>

namespace orvane::tunnel {

std::string tunnelUrl(std::string_view server) {
  std::string_view base = server;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  constexpr std::string_view kHttp = "http://", kHttps = "https://";
  if (base.substr(0, kHttp.size()) == kHttp) {
    return "ws://" + std::string(base.substr(kHttp.size())) + "/agent/ws";
  }
  if (base.substr(0, kHttps.size()) == kHttps) base.remove_prefix(kHttps.size());
  if (base.substr(0, kHttp.size()) == kHttp) base.remove_prefix(kHttp.size());
  return "wss://" + std::string(base) + "/agent/ws";
}

Result<Target> parseTarget(std::string_view url) {
  const char* kMalformed = "malformed ws or wss URL";
  Target t;
  std::string_view rest = url;
  if (rest.substr(0, 6) == "wss://") {
    t.secure = true;
    rest.remove_prefix(6);
  } else if (rest.substr(0, 5) == "ws://") {
    rest.remove_prefix(5);
  } else {
    return fail(kMalformed);
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // Cutting at the last '@' drops user info before hostHeader is taken, so credentials never reach
  // it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  t.hostHeader = std::string(authority);
  std::string_view port;
  // Brackets come first because an IPv6 address has colons of its own: "[::1]:8080" gives host
  // "::1" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(kMalformed);
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(kMalformed);
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  } else {
    t.host = std::string(authority);
  }
  if (t.host.empty()) return fail(kMalformed);
  // At most five characters, all digits, so std::stoul below can neither throw nor overflow;
  // "65536" passes here and fails the range test.
  bool valid = port.size() <= 5;
  for (char c : port) valid = valid && c >= '0' && c <= '9';
  if (!valid || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return fail("invalid port in URL \"" + std::string(url) + "\"");
  }
  // "host:" with nothing after the colon also gets the default.
  t.port = port.empty() ? (t.secure ? "443" : "80") : std::string(port);
  return t;
}

}  // namespace orvane::tunnel
