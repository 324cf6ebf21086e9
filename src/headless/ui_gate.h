// Who may use the dashboard served over HTTP. The relay prints a URL that
// carries a random 128-bit token. A page load with it starts a session: the
// answer sets a session cookie (HttpOnly, SameSite=Strict) and redirects to
// the same page without the token, with the session's call secret in the
// address's fragment, which the browser never sends to any server. The page
// keeps that secret in its own origin's storage and sends it in the header
// "X-Orvane-Session" with every call.
//
// Why both: browsers keep cookies per host, not per port, and treat every
// port of 127.0.0.1 as the same site, so the cookie reaches other local
// servers and rides along on requests that other local pages cause. It
// therefore only opens the page files. A call needs, on top, the secret that
// no other origin can read, POST with a JSON body, and a browser's word that
// the request comes from this origin (Origin, or Sec-Fetch-Site: same-origin).
// Other local pages can neither make such a request nor read any answer.
//
// Cookies are per host, so a server on another port can also replace or
// delete this one ("cookie tossing"). That must not log the user out: the
// page, which holds the secret, renews its cookie with a POST to
// "/session" that carries the secret under the same rules as a call, and
// the page files are also served without a good cookie to a browser that
// says the request is the user's own or this origin's (Sec-Fetch-Site
// "none" or "same-origin"), so a reload still works. The files hold nothing
// secret; every call still needs the cookie and the secret.
//
// Always: the Host header must name the address the server listens on (no
// DNS rebinding), and an Origin that is not this server's is refused.
// Refusals are bare (403, or 405 for a call that is not POST): no body, no
// hint, no CORS header.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/http_exchange.h"
#include "headless/listen_address.h"

namespace orvane::headless {

struct UiGateOptions {
  ListenAddress address;
  // How long a session stays good after it was started.
  std::chrono::seconds sessionLifetime{std::chrono::hours(12)};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The token, for tests; empty means 128 fresh random bits.
  std::string token;
};

// A request as far as a gate needs it: its head. The transport decodes the
// path once; the gate and the page host read the same text.
struct RequestHead {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // as sent, after the '?'; empty when none
  std::string host;
  std::string origin;         // empty when absent
  std::string cookie;         // the Cookie header(s), joined with "; "
  std::string fetchSite;      // Sec-Fetch-Site; empty when absent
  std::string contentType;    // empty when absent
  std::string sessionSecret;  // X-Orvane-Session; empty when absent
};

// The fragment key under which the page finds its call secret.
inline constexpr const char* kSecretFragment = "orvane-session";

// Where the page renews its session cookie (POST, the secret in its header).
inline constexpr const char* kRenewPath = "/session";

class UiGate {
 public:
  explicit UiGate(UiGateOptions opts);

  // The address to open in a browser: http://host:port/?token=...
  std::string url() const;
  // The cookie's name; it carries the port, so that two relays on one host
  // do not overwrite each other's cookie.
  std::string cookieName() const;

  // Decides on a request from its head. A response (a refusal, or the
  // token's exchange for a session) is final; none lets the request through.
  // Any thread.
  std::optional<app::LocalResponse> check(const RequestHead& head);

 private:
  struct Session {
    std::string cookie;
    std::string secret;
    std::chrono::steady_clock::time_point expiry;
  };
  bool originAllowed(const std::string& origin) const;
  // The call secret of the live session the cookie names; nullopt if none.
  std::optional<std::string> sessionOf(const std::string& cookieHeader);
  app::LocalResponse startSession(const RequestHead& head);
  // The cookie again for the live session whose call secret the page sent.
  app::LocalResponse renewSession(const RequestHead& head);
  std::string setCookie(const std::string& value, std::chrono::seconds maxAge) const;

  UiGateOptions opts_;
  std::string token_;
  std::mutex mu_;
  std::vector<Session> sessions_;  // oldest first
};

// A bare 403.
app::LocalResponse forbidden();

// Where a token exchange may send the browser: `path` when it is a plain
// path of this site, else "/". Never another host ("//host", "/\host") and
// nothing a header could carry further.
std::string sameSitePath(const std::string& path);

// 32 lower-case hex digits from the system's random source.
std::string randomHex128();

// Constant-time comparison of two secrets.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace orvane::headless
