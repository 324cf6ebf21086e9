/*
 * Checks which addresses browserUrl accepts, with an empty optional standing for a refusal, and
 * that an accepted one comes back unchanged.
 */
#include <gtest/gtest.h>

#include "shell/browser_url.h"

namespace orvane::shell {
namespace {

TEST(BrowserUrl, HandsOverOnlyWebAddresses) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://console.example.com/login?t=abc", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://Example.com/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/x", false},
      {"smb://server/share", false},
      {"mailto:a@b.c", false},
      {"/relative/path", false},
      {"https://", false},
      {"https:///no-host", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(browserUrl(c.url).has_value(), c.accepted) << c.url;
}

TEST(BrowserUrl, KeepsTheAddressAsGiven) {
  // The escapes %20 and %2F must survive, since decoding them could change what the address means.
  EXPECT_EQ(browserUrl("https://example.com/a%20b?x=1&y=%2F#frag").value(), "https://example.com/a%20b?x=1&y=%2F#frag");
}

TEST(BrowserUrl, RefusesEmbeddedNul) {
  // The length of 30 is 20 characters, the NUL and 9 more. Without it the string would end at the
  // NUL and be an acceptable address.
  std::string url("https://example.com/\0file:///x", 30);
  EXPECT_FALSE(browserUrl(url).has_value());
}

}  // namespace
}  // namespace orvane::shell
