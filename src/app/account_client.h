// Client of the platform's account interface: sign-in, statistics and the
// one-time console link, each one synchronous exchange on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agent_stats.h"
#include "common/result.h"
#include "orvane/settings.h"

namespace orvane::app {

struct AccountOptions {
  // Overall limit of one statistics exchange.
  std::chrono::milliseconds statsTimeout{10000};
  // Sign-in and the console link have no overall limit, but a stalled
  // exchange still fails: connecting may take this long...
  std::chrono::milliseconds connectTimeout{15000};
  // ...and the transfer ends when no byte moves for this long.
  std::chrono::seconds stallLimit{30};
  // Sign-in's platform when no server is saved.
  std::string defaultServer = settings::kDefaultServer;
};

class AccountClient {
 public:
  explicit AccountClient(AccountOptions opts = {});
  ~AccountClient();
  AccountClient(const AccountClient&) = delete;
  AccountClient& operator=(const AccountClient&) = delete;

  // Exchanges the credentials for an agent token and saves it; gives the
  // user name as passed in.
  Result<std::string> Login(const std::string& username, const std::string& password);
  Result<AgentStats> GetStats();
  // The one-time, signed-in link to the platform's web console.
  Result<std::string> ConsoleLink();

  // For the program's end: every exchange in flight fails within about a
  // second, and every later one fails at once. Any thread; not undone.
  void Cancel();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The error for a reply whose status is not 200: the platform's
// {"error":{"message":...}} read from at most the first 4096 bytes of the
// body, or "HTTP <status>".
std::string httpError(long status, std::string_view body);

// The "sid" cookie's value from a reply's Set-Cookie header values, in order:
// the last cookie named exactly "sid" wins; empty when there is none.
std::string sidFromSetCookies(const std::vector<std::string>& setCookieValues);

// The proxy exemptions for the client: the environment's no_proxy list
// (`fromEnv`, may be null) with loopback added, so a user's own exemptions
// still hold.
std::string noProxyList(const char* fromEnv);

// The compact credentials object, "password" first.
std::string credentialsJson(std::string_view username, std::string_view password);

}  // namespace orvane::app
