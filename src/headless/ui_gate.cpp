#include "headless/ui_gate.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <string_view>

#include "common/ascii.h"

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

UiGate::UiGate(UiGateOptions opts) : opts_(std::move(opts)), token_(opts_.token.empty() ? randomHex128() : opts_.token) {}

std::string UiGate::url() const { return "http://" + opts_.address.hostPort() + "/?token=" + token_; }

std::string UiGate::cookieName() const { return "orvane_ui_" + std::to_string(opts_.address.port); }

bool UiGate::hostAllowed(const std::string& host) const {
  std::string h = ascii::toLower(host);
  // Browsers leave out the scheme's default port.
  if (opts_.address.port == 80 && h.find(':', h.rfind(']') == std::string::npos ? 0 : h.rfind(']')) == std::string::npos)
    h += ":80";
  if (h == ascii::toLower(opts_.address.hostPort())) return true;
  // "localhost" cannot be rebound to another address by a foreign DNS server.
  return opts_.address.loopback && h == "localhost:" + std::to_string(opts_.address.port);
}

bool UiGate::originAllowed(const std::string& origin) const {
  std::string o = ascii::toLower(origin);
  if (o.size() <= 7 || o.compare(0, 7, "http://") != 0) return false;
  return hostAllowed(o.substr(7));
}

bool UiGate::validSession(const std::string& cookieHeader) {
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
      for (const auto& [session, expiry] : sessions_) {
        if (sameSecret(session, value) && now < expiry) return true;
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return false;
}

std::optional<app::LocalResponse> UiGate::check(const RequestHead& head) {
  if (!hostAllowed(head.host)) return forbidden();
  const bool isCall = head.target.rfind("/ipc/", 0) == 0;
  const bool readOnly = head.method == "GET" || head.method == "HEAD";
  // Browsers send Origin with every call the page makes; another site's
  // page, or one with an opaque origin, is refused.
  if (!head.origin.empty() && !originAllowed(head.origin)) return forbidden();

  if (validSession(head.cookie)) return std::nullopt;

  auto q = head.target.find('?');
  if (!readOnly || isCall || q == std::string::npos) return forbidden();
  auto token = queryValue(std::string_view(head.target).substr(q + 1), "token");
  if (!token || !sameSecret(*token, token_)) return forbidden();

  std::string session = randomHex128();
  auto now = opts_.now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = now >= it->second ? sessions_.erase(it) : std::next(it);
    }
    if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
    sessions_[session] = now + opts_.sessionLifetime;
  }
  app::LocalResponse r;
  r.status = 303;
  r.headers.emplace_back("Location", head.target.substr(0, q));
  r.headers.emplace_back("Set-Cookie", cookieName() + "=" + session + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                           std::to_string(opts_.sessionLifetime.count()));
  return r;
}

}  // namespace orvane::headless
