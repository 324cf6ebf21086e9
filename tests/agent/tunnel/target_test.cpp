// The tunnel's target: from the configured server to what is dialed.
#include "agent/tunnel/target.h"
#include "result_text.h"

#include <gtest/gtest.h>

namespace orvane::tunnel {
namespace {

TEST(Target, Table) {
  struct Case {
    const char* server;
    // When false, the remaining fields are placeholders: the loop checks only that there is an
    // error text and moves on.
    bool ok;
    // Also picks the port when none is given, 443 if true and 80 if false. A server without a
    // scheme counts as secure.
    bool secure;
    const char* host;
    const char* port;
    // Keeps the brackets and the port as written, even a default port or a bare colon, while host
    // loses its brackets for dialing.
    const char* hostHeader;
    const char* path;
  } cases[] = {
      {"https://platform.example", true, true, "platform.example", "443", "platform.example", "/agent/ws"},
      {"platform.example/", true, true, "platform.example", "443", "platform.example", "/agent/ws"},
      {"http://127.0.0.1:8080", true, false, "127.0.0.1", "8080", "127.0.0.1:8080", "/agent/ws"},
      {"http://host:80/base//", true, false, "host", "80", "host:80", "/base/agent/ws"},
      {"https://[::1]:8443", true, true, "::1", "8443", "[::1]:8443", "/agent/ws"},
      {"http://[::1]", true, false, "::1", "80", "[::1]", "/agent/ws"},
      {"https://[2001:db8::7]/p", true, true, "2001:db8::7", "443", "[2001:db8::7]", "/p/agent/ws"},
      {"http://[fe80::1%25eth0]:9", true, false, "fe80::1%25eth0", "9", "[fe80::1%25eth0]:9", "/agent/ws"},
      // User info is not part of the host, nor of the Host header.
      {"https://user:pa:ss@platform.example:444", true, true, "platform.example", "444", "platform.example:444", "/agent/ws"},
      {"http://u@[::1]:7", true, false, "::1", "7", "[::1]:7", "/agent/ws"},
      // An empty port means the scheme's.
      {"https://platform.example:", true, true, "platform.example", "443", "platform.example:", "/agent/ws"},
      {"https://platform.example:65535", true, true, "platform.example", "65535", "platform.example:65535", "/agent/ws"},
      {"https://platform.example:65536", false, false, "", "", "", ""},
      {"https://platform.example:http", false, false, "", "", "", ""},
      {"https://[::1", false, false, "", "", "", ""},
      {"https://[::1]x", false, false, "", "", "", ""},
      {"https://user@", false, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string url = tunnelUrl(c.server);
    auto t = parseTarget(url);
    ASSERT_EQ(t.ok(), c.ok) << c.server << " -> " << url << ": " << errorOf(t);
    if (!t) {
      EXPECT_FALSE(t.error().empty()) << c.server;
      continue;
    }
    EXPECT_EQ(t->secure, c.secure) << c.server;
    EXPECT_EQ(t->host, c.host) << c.server;
    EXPECT_EQ(t->port, c.port) << c.server;
    EXPECT_EQ(t->hostHeader, c.hostHeader) << c.server;
    EXPECT_EQ(t->path, c.path) << c.server;
  }
  // Given to parseTarget() directly, without tunnelUrl(): a foreign scheme, no host at all, and a
  // port with no host before it.
  for (const char* url : {"ftp://host/agent/ws", "wss:///agent/ws", "ws://:80/agent/ws"}) {
    EXPECT_EQ(errorOf(parseTarget(url)), "malformed ws or wss URL") << url;
  }
}

}  // namespace
}  // namespace orvane::tunnel
