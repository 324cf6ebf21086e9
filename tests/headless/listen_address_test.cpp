// IPv4 addresses written as IPv6 are what they map to: the wildcard stays
// refused and loopback stays loopback.
#include "headless/listen_address.h"

#include <gtest/gtest.h>

#include "result_text.h"
#include "run_relay.h"

namespace orvane::headless {
namespace {

TEST(ListenAddress, MappedIpv4IsTheAddressItMaps) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only when the address parses; in a refused row it is a filler.
    bool loopback;
  };
  const Case cases[] = {
      {"[::ffff:0.0.0.0]:8780", false, false},  {"[::ffff:0:0]:8780", false, false},
      {"[0:0:0:0:0:ffff:0.0.0.0]:8780", false, false},
      {"[::ffff:127.0.0.1]:8780", true, true},  {"[::ffff:127.9.8.7]:8780", true, true},
      {"[::ffff:7f00:1]:8780", true, true},     {"[::ffff:192.168.1.5]:8780", true, false},
      {"[::1]:8780", true, true},               {"[::2]:8780", true, false},
  };
  for (const auto& c : cases) {
    auto a = parseListenAddress(c.text);
    EXPECT_EQ(a.ok(), c.ok) << c.text << ": " << errorOf(a);
    if (a) {
      EXPECT_EQ(a->loopback, c.loopback) << c.text;
    }
  }
  // The program refuses the mapped wildcard even when remote access is allowed.
  auto r = testing::runRelay({"--ui", "[::ffff:0.0.0.0]:8780", "--allow-remote"}, "/nonexistent-orvane-home");
  EXPECT_EQ(r.exit, 2) << r.err;
  // Exit code 2 does not say which refusal came, so the message must name this one.
  EXPECT_NE(r.err.find("not on every one"), std::string::npos) << r.err;
}

TEST(ListenAddress, HostHeaderNamesTheAddress) {
  struct Case {
    const char* listen;
    const char* host;
    bool named;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464", true},   {"127.0.0.1:9464", "localhost:9464", true},
      {"127.0.0.1:9464", "127.0.0.1", false},       {"127.0.0.1:9464", "rebound.example:9464", false},
      {"127.0.0.1:80", "127.0.0.1", true},          {"[::1]:9464", "[::1]:9464", true},
      {"192.168.1.5:9464", "localhost:9464", false}, {"127.0.0.1:9464", "", false},
  };
  for (const auto& c : cases) {
    auto a = parseListenAddress(c.listen);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(hostNamesAddress(*a, c.host), c.named) << c.listen << " / " << c.host;
  }
}

}  // namespace
}  // namespace orvane::headless
