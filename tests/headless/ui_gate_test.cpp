// The gate's decisions on request heads, without a server.
#include "headless/ui_gate.h"

#include <gtest/gtest.h>

namespace orvane::headless {
namespace {

// Builds request heads by hand, passes them to UiGate::check and compares the reply it returns, so
// the Host, token and redirect rules are tested with no socket open. sameSitePath, sameSecret and
// url() are also called directly. The text given here must parse, since the result is dereferenced
// at once.
ListenAddress at(const std::string& text) { return *parseListenAddress(text); }

TEST(UiGate, HostNamesTheListeningAddress) {
  struct Case {
    const char* listen;
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:8780", "127.0.0.1:8780", true},   {"127.0.0.1:8780", "localhost:8780", true},
      {"127.0.0.1:8780", "LOCALHOST:8780", true},   {"127.0.0.1:8780", "127.0.0.1", false},
      {"127.0.0.1:8780", "127.0.0.1:8781", false},  {"127.0.0.1:8780", "attacker.example:8780", false},
      {"127.0.0.1:8780", "127.0.0.1:8780.evil", false}, {"127.0.0.1:80", "127.0.0.1", true},
      {"127.0.0.1:80", "localhost", true},          {"[::1]:8780", "[::1]:8780", true},
      {"[::1]:80", "[::1]", true},                  {"[::1]:8780", "::1:8780", false},
      {"192.168.1.5:8780", "192.168.1.5:8780", true}, {"192.168.1.5:8780", "localhost:8780", false},
      {"127.0.0.1:8780", "", false},
  };
  for (const auto& c : cases) {
    UiGateOptions o;
    o.address = at(c.listen);
    o.token = std::string(32, 'a');
    UiGate gate(o);
    RequestHead head;
    head.method = "GET";
    head.path = "/";
    // The token is right in every row, so the Host alone decides between 303 and 403.
    head.query = "token=" + std::string(32, 'a');
    head.host = c.host;
    auto r = gate.check(head);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.allowed ? 303 : 403) << c.listen << " / " << c.host;
  }
}

// A token exchange sends the browser only to a path of this site.
TEST(UiGate, TokenExchangeRedirectsOnlyWithinTheSite) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/main.js", "/main.js"},
      {"//evil.example/", "/"},
      {"//evil.example", "/"},
      {"/\\evil.example", "/"},
      {"/\t/evil.example", "/"},
      {"http://evil.example/", "/"},
      {"evil.example", "/"},
      {"", "/"},
      {"/a\r\nSet-Cookie: x=y", "/"},
      {"/a b", "/"},
      {"/%2F%2Fevil", "/"},
  };
  // A refused path becomes / as a whole; no part of it is kept.
  for (const auto& [path, want] : cases) EXPECT_EQ(sameSitePath(path), want) << path;

  UiGateOptions o;
  o.address = at("127.0.0.1:8780");
  o.token = std::string(32, 'a');
  UiGate gate(o);
  RequestHead head;
  head.method = "GET";
  head.path = "//evil.example/";
  head.query = "token=" + o.token;
  head.host = "127.0.0.1:8780";
  auto r = gate.check(head);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, 303);
  std::string location;
  for (const auto& [k, v] : r->headers)
    if (k == "Location") location = v;
  EXPECT_EQ(location.rfind("/#orvane-session=", 0), 0u) << location;
  // 17 characters of prefix and 32 of secret, 49 in all: nothing of //evil.example/ is left in the
  // redirect.
  EXPECT_EQ(location.size(), std::string("/#orvane-session=").size() + 32) << location;
}

TEST(UiGate, FreshTokensAreRandom128Bits) {
  UiGateOptions o;
  o.address = at("127.0.0.1:8780");
  // The options carry no token, so each gate makes its own.
  std::string a = UiGate(o).url(), b = UiGate(o).url();
  EXPECT_NE(a, b);
  std::string token = a.substr(a.find("token=") + 6);
  EXPECT_EQ(token.size(), 32u);
  // 32 hex digits of 4 bits each make the 128 bits.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_FALSE(sameSecret("abc", "abd"));
  // A secret that is only the start of the other must not match.
  EXPECT_FALSE(sameSecret("abc", "abcd"));
}

}  // namespace
}  // namespace orvane::headless
