// Who may use the dashboard served over HTTP. The relay prints a URL that
// carries a random 128-bit token; the first request with it is answered with
// a session cookie (HttpOnly, SameSite=Strict) and a redirect to the same
// page without the token. Every other request needs that cookie. On top:
// the Host header must name the address the server listens on (no DNS
// rebinding), and a call whose Origin is not this server's is refused.
// Refusals are a bare 403: no body, no hint, no CORS header.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/http_exchange.h"
#include "headless/listen_address.h"

namespace orvane::headless {

struct UiGateOptions {
  ListenAddress address;
  // How long a session cookie stays good after it was handed out.
  std::chrono::seconds sessionLifetime{std::chrono::hours(12)};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The token, for tests; empty means 128 fresh random bits.
  std::string token;
};

// A request as far as the gate needs it: its head.
struct RequestHead {
  std::string method;
  std::string target;  // path and query as sent
  std::string host;
  std::string origin;  // empty when absent
  std::string cookie;  // the Cookie header(s), joined with "; "
};

class UiGate {
 public:
  explicit UiGate(UiGateOptions opts);

  // The address to open in a browser: http://host:port/?token=...
  std::string url() const;
  // The cookie's name; it carries the port, since browsers keep cookies per
  // host and not per port, and two relays on one host must not share one.
  std::string cookieName() const;

  // Decides on a request from its head. A response (a refusal, or the
  // token's exchange for a cookie) is final; none lets the request through.
  // Any thread.
  std::optional<app::LocalResponse> check(const RequestHead& head);

 private:
  bool hostAllowed(const std::string& host) const;
  bool originAllowed(const std::string& origin) const;
  bool validSession(const std::string& cookieHeader);

  UiGateOptions opts_;
  std::string token_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> sessions_;  // cookie value -> expiry
};

// A bare 403.
app::LocalResponse forbidden();

// 32 lower-case hex digits from the system's random source.
std::string randomHex128();

// Constant-time comparison of two secrets.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace orvane::headless
