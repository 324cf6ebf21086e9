#include "headless/ui_gate.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <string_view>

#include "common/ascii.h"
#include "page/call_router.h"

namespace orvane::headless {
namespace {

constexpr std::size_t kMaxSessions = 256;

// The value of `name` in a query string, when present.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// "application/json", with or without parameters, in any letter case.
bool isJson(const std::string& contentType) {
  std::string type = ascii::toLower(std::string(ascii::trimSpace(contentType.substr(0, contentType.find(';')))));
  return type == "application/json";
}

app::LocalResponse callNotPost() {
  app::LocalResponse r;
  r.status = 405;
  r.headers.emplace_back("Allow", "POST");
  return r;
}

}  // namespace

std::string randomHex128() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

app::LocalResponse forbidden() {
  app::LocalResponse r;
  r.status = 403;
  return r;
}

std::string sameSitePath(const std::string& path) {
  if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/')) return "/";
  for (char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '.' || c == '-' || c == '_' || c == '~';
    if (!plain) return "/";
  }
  return path;
}

UiGate::UiGate(UiGateOptions opts) : opts_(std::move(opts)), token_(opts_.token.empty() ? randomHex128() : opts_.token) {}

std::string UiGate::url() const { return "http://" + opts_.address.hostPort() + "/?token=" + token_; }

std::string UiGate::cookieName() const { return "orvane_ui_" + std::to_string(opts_.address.port); }

bool UiGate::originAllowed(const std::string& origin) const {
  std::string o = ascii::toLower(origin);
  if (o.size() <= 7 || o.compare(0, 7, "http://") != 0) return false;
  return hostNamesAddress(opts_.address, o.substr(7));
}

std::optional<std::string> UiGate::sessionOf(const std::string& cookieHeader) {
  const std::string name = cookieName();
  std::string_view rest = cookieHeader;
  auto now = opts_.now();
  std::lock_guard<std::mutex> lock(mu_);
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view pair = ascii::trimSpace(rest.substr(0, semi));
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string value(pair.substr(eq + 1));
      for (const auto& s : sessions_) {
        if (sameSecret(s.cookie, value) && now < s.expiry) return s.secret;
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

app::LocalResponse UiGate::startSession(const RequestHead& head) {
  Session s{randomHex128(), randomHex128(), opts_.now() + opts_.sessionLifetime};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = opts_.now();
    std::erase_if(sessions_, [now](const Session& old) { return now >= old.expiry; });
    if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
    sessions_.push_back(s);
  }
  app::LocalResponse r;
  r.status = 303;
  r.headers.emplace_back("Location", sameSitePath(head.path) + "#" + kSecretFragment + "=" + s.secret);
  r.headers.emplace_back("Set-Cookie", setCookie(s.cookie, opts_.sessionLifetime));
  return r;
}

std::string UiGate::setCookie(const std::string& value, std::chrono::seconds maxAge) const {
  return cookieName() + "=" + value + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(maxAge.count());
}

app::LocalResponse UiGate::renewSession(const RequestHead& head) {
  if (head.sessionSecret.empty()) return forbidden();
  std::optional<Session> found;
  auto now = opts_.now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& s : sessions_) {
      if (now < s.expiry && sameSecret(s.secret, head.sessionSecret)) found = s;
    }
  }
  if (!found) return forbidden();
  app::LocalResponse r;
  r.status = 204;
  // Good for the rest of the session, not longer.
  auto left = std::chrono::ceil<std::chrono::seconds>(found->expiry - now);
  r.headers.emplace_back("Set-Cookie", setCookie(found->cookie, left));
  return r;
}

std::optional<app::LocalResponse> UiGate::check(const RequestHead& head) {
  if (!hostNamesAddress(opts_.address, head.host)) return forbidden();
  // Browsers send Origin with every call the page makes; another site's
  // page, or one with an opaque origin, is refused.
  if (!head.origin.empty() && !originAllowed(head.origin)) return forbidden();

  // The browser vouches for the caller's origin: a present Origin was
  // checked above; without one, Sec-Fetch-Site must say so. Another port of
  // this host is "same-site", not "same-origin".
  const bool fromHere = !head.origin.empty() ? head.fetchSite.empty() || head.fetchSite == "same-origin"
                                             : head.fetchSite == "same-origin";

  if (page::isCall(head.path)) {
    // Whatever else it carries, a call that is not POST runs nothing.
    if (head.method != "POST") return callNotPost();
    auto secret = sessionOf(head.cookie);
    if (!secret) return forbidden();
    if (!fromHere || !isJson(head.contentType)) return forbidden();
    if (!sameSecret(head.sessionSecret, *secret)) return forbidden();
    return std::nullopt;
  }
  if (head.path == kRenewPath) {
    // A call in all but the cookie, which is what it gives back.
    if (head.method != "POST") return callNotPost();
    if (!fromHere || !isJson(head.contentType)) return forbidden();
    return renewSession(head);
  }

  if (sessionOf(head.cookie)) return std::nullopt;
  const bool readOnly = head.method == "GET" || head.method == "HEAD";
  auto token = queryValue(head.query, "token");
  if (readOnly && token && sameSecret(*token, token_)) return startSession(head);
  // A reload, or the page's own files, after another local server replaced
  // or deleted the cookie: the browser says the request is the user's own or
  // this origin's, which no page elsewhere can make it say.
  const bool usersOwn = head.fetchSite == "none" || head.fetchSite == "same-origin";
  if (readOnly && !token && usersOwn) return std::nullopt;
  return forbidden();
}

}  // namespace orvane::headless
