// The account client over libcurl. Past 400 lines: one exchange's settings,
// its redirect rule and the three operations that use it read best together.
#include "app/account_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/config.h"
#include "app/json_read.h"
#include "app/reply_member.h"
#include "common/ascii.h"
#include "common/json_write.h"
#include "common/redact.h"
#include "net/curl_easy.h"
#include "net/curl_url.h"
#include "orvane/settings.h"

namespace orvane::app {
namespace {

constexpr std::size_t kErrorBodyLimit = 4096;
// A success reply is decoded from its first JSON value; reading stops here so
// that an endless or huge reply can neither hang sign-in nor fill memory.
constexpr std::size_t kSuccessBodyLimit = 8 << 20;

// A reply that arrived; an exchange that failed is a failure with the
// client's error text instead.
struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::string> setCookies;  // of the final response
};

struct Request {
  const char* method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;  // POST body; no value: GET
  long timeoutMs = 0;
  // Carries credentials: a redirect may only lead to the same origin.
  bool sameOriginOnly = false;
};

// What every exchange of one client shares.
struct Limits {
  long connectTimeoutMs = 0;
  long stallSeconds = 0;  // 0: no stall limit
  // Set when the program ends: every exchange gives up (null: never).
  const std::atomic<bool>* stop = nullptr;
};

constexpr const char* kCancelledText = "cancelled: the program is ending";

constexpr long kMaxRedirects = 10;

std::string trimAscii(std::string_view s) { return std::string(ascii::trimSpace(s)); }
using ascii::equalsIgnoreCase;

// "Post" / "Get", as the failed request is named in error texts.
std::string methodWord(const char* m) {
  std::string s = m;
  for (std::size_t i = 1; i < s.size(); ++i) s[i] = ascii::lower(s[i]);
  return s;
}

// Checks that `url` can be sent at all; the text names the request like an
// exchange failure does.
Result<void> checkUrl(const Request& req) {
  std::string prefix = methodWord(req.method) + " " + json::quote(req.url) + ": ";
  std::string scheme;
  auto colon = req.url.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(req.url[0])) &&
      std::all_of(req.url.begin(), req.url.begin() + static_cast<long>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    scheme = ascii::toLower(std::string_view(req.url).substr(0, colon));
  }
  if (scheme != "http" && scheme != "https") return fail(prefix + "unsupported protocol scheme " + json::quote(scheme));
  if (auto u = curl::Url::parse(req.url); !u) return u.context(prefix);
  return {};
}

struct Transfer {
  CURL* curl;
  Reply* reply;
  const std::atomic<bool>* stop;
  bool stoppedByUs = false;
};

// curl calls this at least about once a second, also while nothing moves, so
// a stop is seen within that time wherever the exchange waits.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop != nullptr && t->stop->load() ? 1 : 0;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    t->reply->setCookies.clear();  // a new response (redirect or interim) begins
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), "set-cookie")) {
    t->reply->setCookies.push_back(trimAscii(line.substr(colon + 1)));
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  std::size_t limit = code == 200 ? kSuccessBodyLimit : kErrorBodyLimit;
  std::size_t room = limit - std::min(limit, t->reply->body.size());
  t->reply->body.append(data, std::min(room, size * n));
  if (t->reply->body.size() >= limit) {
    t->stoppedByUs = true;
    return 0;  // ends the transfer; what was read is enough
  }
  return size * n;
}

// The origin of an absolute URL as scheme://host:port, lower case; empty when
// it does not parse.
std::string originOf(const std::string& url) {
  auto u = curl::Url::parse(url);
  return u ? u->origin() : std::string();
}

// One exchange on `easy` (reset to this request's settings first); with
// `followRedirects`, curl follows up to ten redirects itself. Without it a
// 3xx reply is returned and `redirectTo` holds its absolute target.
Result<Reply> performOnce(CURL* easy, const Request& req, const Limits& limits, bool followRedirects,
                          std::string* redirectTo = nullptr) {
  if (auto usable = checkUrl(req); !usable) return fail(usable.error());
  if (limits.stop != nullptr && limits.stop->load()) {
    return fail(methodWord(req.method) + " " + json::quote(req.url) + ": " + kCancelledText);
  }
  Reply reply;
  curl_easy_reset(easy);
  Transfer t{easy, &reply, limits.stop};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const curl::HeaderList headers(req.headers);
  // Loopback is never sent through a proxy from the environment; the user's
  // own exemptions stay.
  const char* userNoProxy = std::getenv("no_proxy");
  if (userNoProxy == nullptr) userNoProxy = std::getenv("NO_PROXY");
  const std::string noProxy = noProxyList(userNoProxy);
  curl::apply(easy, {.url = req.url.c_str(),
                     .method = req.method,
                     .body = req.body ? &*req.body : nullptr,
                     .headers = &headers,
                     .errorBuffer = errbuf,
                     .onHeader = onHeader,
                     .onBody = onBody,
                     .user = &t,
                     .timeout = std::chrono::milliseconds(req.timeoutMs),
                     .proxy = curl::Proxy::FromEnvironment,
                     .noProxy = noProxy.c_str(),
                     .followRedirects = followRedirects,
                     .maxRedirects = kMaxRedirects});
  if (limits.connectTimeoutMs > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  if (limits.stallSeconds > 0) {
    // Below one byte a second over the whole window: the peer has stalled.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
  }
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(easy);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stoppedByUs)) {
    std::string text = rc == CURLE_ABORTED_BY_CALLBACK ? std::string(kCancelledText) : curl::errorText(errbuf, rc);
    return fail(methodWord(req.method) + " " + json::quote(req.url) + ": " + text);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  // Only the final response's cookies count; curl's header callback saw every
  // response, the last status line reset the list.
  if (redirectTo) {
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    *redirectTo = location ? location : "";
  }
  return reply;
}

// One exchange with redirects followed, at most ten. A request that carries
// credentials follows them by hand and only within its own origin: a hop
// elsewhere fails the exchange before anything is sent there.
Result<Reply> perform(CURL* easy, Request req, const Limits& limits) {
  if (!req.sameOriginOnly) return performOnce(easy, req, limits, true);
  const std::string origin = originOf(req.url);
  for (long hops = 0;; ++hops) {
    std::string target;
    auto reply = performOnce(easy, req, limits, false, &target);
    if (!reply || reply->status < 300 || reply->status > 399 || target.empty()) return reply;
    std::string prefix = methodWord(req.method) + " " + json::quote(req.url) + ": ";
    if (hops == kMaxRedirects) return fail(prefix + "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    if (originOf(target) != origin) return fail(prefix + "redirect to another origin refused");
    // As browsers do: 301, 302 and 303 turn a POST into a GET without body.
    if (req.body && reply->status != 307 && reply->status != 308) {
      req.method = "GET";
      req.body.reset();
      std::erase_if(req.headers,
                    [](const std::string& h) { return equalsIgnoreCase(std::string_view(h).substr(0, 13), "content-type:"); });
    }
    req.url = target;
  }
}

}  // namespace

// The shared client of sign-in and the console link: idle handles keep their
// connections open for the next call; concurrent calls take handles of their own.
// The platform's error reply as the user sees it: its body may quote a
// credential back.
static std::string platformError(long status, std::string_view body, const Config& c) {
  return redact(httpError(status, body), {c.AgentToken, c.OfficialKey});
}

struct AccountClient::Impl {
  AccountOptions opts;
  std::atomic<bool> stop{false};
  Limits limits() const {
    return {static_cast<long>(opts.connectTimeout.count()), static_cast<long>(opts.stallLimit.count()), &stop};
  }
  std::mutex mu;
  std::vector<curl::Easy> idle;

  Result<Reply> shared(const Request& req) {
    curl::Easy c;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        c = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (!c) c = curl::makeEasy();
    if (!c) return fail("curl: cannot create a handle");
    auto r = perform(c.get(), req, limits());
    std::lock_guard<std::mutex> lock(mu);
    idle.push_back(std::move(c));
    return r;
  }
};

AccountClient::AccountClient(AccountOptions opts) : impl_(std::make_unique<Impl>()) {
  curl::globalInit();
  impl_->opts = opts;
}

AccountClient::~AccountClient() = default;

void AccountClient::Cancel() { impl_->stop = true; }

Result<std::string> AccountClient::Login(const std::string& username, const std::string& password) {
  Config loaded = LoadConfigAsRead();  // fields that could be read, error or not
  std::string base = loaded.Server.empty() ? impl_->opts.defaultServer : loaded.Server;

  auto first = impl_->shared({"POST", base + "/api/auth/login", {"Content-Type: application/json"},
                              credentialsJson(username, password), 0, true});
  if (!first) return first.context("连不上平台 " + base + "：");
  // Error bodies come from the platform: never shown with a credential in them.
  if (first->status != 200) return fail(platformError(first->status, first->body, loaded));
  std::string sid = sidFromSetCookies(first->setCookies);
  if (sid.empty()) return fail("登录响应缺少会话，请重试");

  auto second = impl_->shared({"POST", base + "/api/agent/token", {"Cookie: sid=" + sid, "X-Requested-With: fetch"},
                               std::string(), 0, true});
  if (!second) return fail(second.error());
  if (second->status != 200) return fail(platformError(second->status, second->body, loaded));
  auto token = textMember(second->body, "agent_token");
  if (!token || token->empty()) return fail("绑定码获取失败");

  // Re-read and save in one step so that a key saved meanwhile survives.
  auto lock = lockConfig();
  Config cfg = LoadConfigAsRead();
  cfg.Server = base;
  cfg.AgentToken = *token;
  cfg.Username = username;
  if (auto saved = SaveConfig(cfg); !saved) return fail(saved.error());
  return username;
}

Result<AgentStats> AccountClient::GetStats() {
  auto cfg = LoadConfig();
  if (!cfg || cfg->AgentToken.empty()) return fail("请先完成登录");
  curl::Easy c = curl::makeEasy();  // a fresh client for every statistics call
  if (!c) return fail("连不上平台：curl: cannot create a handle");
  auto r = perform(c.get(),
                   {"GET", cfg->Server + "/api/agent/stats", {"Authorization: Bearer " + cfg->AgentToken}, std::nullopt,
                    static_cast<long>(impl_->opts.statsTimeout.count())},
                   {impl_->limits().connectTimeoutMs, 0, &impl_->stop});
  if (!r) return r.context("连不上平台：");
  if (r->status != 200) return fail(platformError(r->status, r->body, *cfg));
  auto stats = decodeAgentStats(r->body);
  if (!stats) return fail(redact(stats.error(), {cfg->AgentToken, cfg->OfficialKey}));
  if (!stats->Models) stats->Models.emplace();  // the page always gets a list here
  return stats;
}

Result<std::string> AccountClient::ConsoleLink() {
  auto cfg = LoadConfig();
  if (!cfg || cfg->AgentToken.empty()) return fail("请先完成登录");
  auto r = impl_->shared(
      {"POST", cfg->Server + "/api/auth/device-url", {"Authorization: Bearer " + cfg->AgentToken}, std::string()});
  if (!r) return fail(r.error());
  if (r->status != 200) return fail(platformError(r->status, r->body, *cfg));
  auto url = textMember(r->body, "url");
  if (!url || url->empty()) return fail("获取免登链接失败");
  return url;
}

std::string httpError(long status, std::string_view body) {
  std::string fallback = "HTTP " + std::to_string(status);
  auto v = jsonread::parse(body.substr(0, kErrorBodyLimit), true);
  if (!v || v->is_null() || !v->is_object()) return fallback;
  std::string message;
  for (const auto& [k, e] : v->items()) {
    if (!jsonread::keyMatches(k, "error") || e.is_null()) continue;
    if (!e.is_object()) return fallback;
    for (const auto& [k2, m] : e.items()) {
      if (!jsonread::keyMatches(k2, "message") || m.is_null()) continue;
      if (!m.is_string()) return fallback;
      message = m.get<std::string>();
    }
  }
  return message.empty() ? fallback : message;
}

std::string noProxyList(const char* fromEnv) {
  constexpr const char* kLoopback = "localhost,127.0.0.1,::1";
  std::string user = fromEnv ? trimAscii(fromEnv) : std::string();
  while (!user.empty() && (user.back() == ',' || user.back() == ' ')) user.pop_back();
  if (user.empty()) return kLoopback;
  if (user == "*") return user;  // nothing goes through a proxy anyway
  return user + "," + kLoopback;
}

std::string credentialsJson(std::string_view username, std::string_view password) {
  json::Writer w;
  w.beginObject().key("password").string(password).key("username").string(username).endObject();
  return w.take();
}

std::string sidFromSetCookies(const std::vector<std::string>& setCookieValues) {
  auto isToken = [](unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
  };
  std::string sid;
  for (const auto& line : setCookieValues) {
    std::string first = trimAscii(line.substr(0, line.find(';')));
    auto eq = first.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trimAscii(std::string_view(first).substr(0, eq));
    if (name.empty() || !std::all_of(name.begin(), name.end(), [&](char c) { return isToken(static_cast<unsigned char>(c)); })) continue;
    std::string value = first.substr(eq + 1);
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    bool valid = std::all_of(value.begin(), value.end(), [](char ch) {
      unsigned char c = static_cast<unsigned char>(ch);
      return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
    });
    if (!valid) continue;
    if (name == "sid") sid = value;
  }
  return sid;
}

}  // namespace orvane::app
