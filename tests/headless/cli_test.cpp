// orvane-relay's command line.
#include "headless/cli.h"

#include <gtest/gtest.h>

#include "headless/listen_address.h"
#include "run_relay.h"

namespace orvane::headless {
namespace {

Result<Cli> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "orvane-relay");
  return parseCli(static_cast<int>(args.size()), args.data());
}

TEST(Cli, CommandsAndTheirOptions) {
  struct Case {
    std::vector<const char*> args;
    Command command;
    bool ok;
  };
  const Case cases[] = {
      {{}, Command::Run, true},
      {{"--config", "/a.json"}, Command::Run, true},
      {{"--ui", "127.0.0.1:8780", "--metrics=127.0.0.1:9464"}, Command::Run, true},
      {{"login"}, Command::Login, true},
      {{"login", "--server", "https://p.example", "--config=/a.json"}, Command::Login, true},
      {{"--config", "/a.json", "set-key"}, Command::SetKey, true},
      {{"stats", "--json"}, Command::Stats, true},
      {{"stats", "--help"}, Command::Help, true},
      {{"--version", "bogus"}, Command::Version, true},
      {{"bogus"}, Command::Run, false},
      {{"login", "stats"}, Command::Login, false},
      {{"set-key", "sk-secret"}, Command::SetKey, false},
      {{"stats", "--server", "x"}, Command::Stats, false},
      {{"login", "--json"}, Command::Login, false},
      {{"login", "--ui", "127.0.0.1:1"}, Command::Login, false},
      {{"--json"}, Command::Run, false},
      {{"--config"}, Command::Run, false},
      {{"--config="}, Command::Run, false},
      {{"--json=1", "stats"}, Command::Stats, false},
      {{"-x"}, Command::Run, false},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string line;
    for (const char* a : c.args) line += std::string(a) + " ";
    EXPECT_EQ(p.ok(), c.ok) << line << ": " << (p ? "" : p.error());
    if (c.ok && p) EXPECT_EQ(p->command, c.command) << line;
  }
  auto p = parse({"login", "--server=https://p.example", "--config", "/x.json"});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->server, "https://p.example");
  EXPECT_EQ(p->config, "/x.json");
}

TEST(Cli, ListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    bool loopback;
    const char* hostPort;
  };
  const Case cases[] = {
      {"127.0.0.1:8780", true, true, "127.0.0.1:8780"},
      {"localhost:8780", true, true, "127.0.0.1:8780"},
      {"127.0.0.2:1", true, true, "127.0.0.2:1"},
      {"[::1]:9464", true, true, "[::1]:9464"},
      {"192.168.1.5:8780", true, false, "192.168.1.5:8780"},
      {"[fe80::1]:80", true, false, "[fe80::1]:80"},
      {"0.0.0.0:8780", false, false, ""},
      {"[::]:8780", false, false, ""},
      {"example.com:80", false, false, ""},
      {"127.0.0.1", false, false, ""},
      {"127.0.0.1:65536", false, false, ""},
      {"127.0.0.1:x", false, false, ""},
      {"::1:80", false, false, ""},
  };
  for (const auto& c : cases) {
    std::string err;
    auto a = parseListenAddress(c.text, err);
    EXPECT_EQ(a.has_value(), c.ok) << c.text << ": " << err;
    if (!a) continue;
    EXPECT_EQ(a->loopback, c.loopback) << c.text;
    EXPECT_EQ(a->hostPort(), c.hostPort);
  }
}

TEST(Cli, ProgramAnswersUsageVersionAndRemoteAddresses) {
  const std::string home = "/nonexistent-orvane-home";
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* out;  // stdout starts with this
    const char* err;  // stderr contains this
  };
  const Case cases[] = {
      {{"--version"}, 0, "orvane-relay ", ""},
      {{"--help"}, 0, "usage: orvane-relay", ""},
      {{"frobnicate"}, 2, "", "usage: orvane-relay"},
      {{"--frobnicate"}, 2, "", "usage: orvane-relay"},
      {{"--ui", "0.0.0.0:8780"}, 2, "", "usage: orvane-relay"},
      {{"--ui", "192.0.2.1:8780"}, 2, "", "--allow-remote"},
      // With the flag: the warning, then the bind fails (not this machine's address).
      {{"--ui", "192.0.2.1:8780", "--allow-remote"}, 2, "", "SSH tunnel"},
      {{"--metrics", "192.0.2.1:9464", "--allow-remote"}, 2, "", "ssh -L 9464:127.0.0.1:9464"},
  };
  for (const auto& c : cases) {
    auto r = testing::runRelay(c.args, home);
    EXPECT_EQ(r.exit, c.exit) << c.args[0] << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace orvane::headless
