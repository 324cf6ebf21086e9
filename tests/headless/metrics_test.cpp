// /metrics: the Prometheus text format, read back by a small parser.
#include "headless/metrics_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <sstream>

#include "app/config.h"
#include "app/controller.h"
#include "headless/headless_shell.h"
#include "headless/ui_server.h"
#include "raw_http.h"
#include "run_relay.h"
#include "sim_agent.h"
#include "wait_scale.h"

namespace orvane::headless {
namespace {

// name{labels} -> value, after checking every line against the format: HELP
// and TYPE before a family's samples, one TYPE per family, well-formed
// labels, a number as value, histogram buckets cumulative up to +Inf = count.
struct Exposition {
  // Keyed by everything before the value, exactly as printed, so a lookup must repeat the labels
  // in the order the renderer writes them: {outcome="err",code="other"} is found, the same two
  // labels swapped are not.
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::vector<std::string> problems;

  // A missing sample reads as -1, which none of the values expected here equals. That lets a test
  // tell "the gauge is there and is 0" from "there is no such gauge" with a plain comparison.
  double at(const std::string& key) const {
    auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
  }
};

// Collects every problem instead of stopping at the first, so a failing test can print them
// together. It makes two passes: one line by line, then one over each histogram, which needs the
// types found by the first.
Exposition parseExposition(const std::string& text) {
  Exposition e;
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  // Group 1 is the name, group 2 the whole label block and group 5 the value; groups 3 and 4 only
  // hold single labels. Inside a label value a quote or backslash must be escaped, so an unescaped
  // one makes the line match nothing and be reported.
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*")(,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*")*\})? ([-+]?(?:[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?|Inf|NaN)))");
  // Has to look at the text itself: getline returns a last line the same way with or without its
  // line feed.
  if (text.empty() || text.back() != '\n') e.problems.push_back("no line feed at the end");
  std::istringstream in(text);
  std::string line;
  std::set<std::string> helped;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      helped.insert(m[1]);
    } else if (std::regex_match(line, m, type)) {
      // Must run before the assignment below, which would make every TYPE look like a second one.
      if (e.types.count(m[1])) e.problems.push_back("second TYPE for " + std::string(m[1]));
      e.types[m[1]] = m[2];
    } else if (std::regex_match(line, m, sample)) {
      std::string name = m[1];
      std::string family = name;
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        std::string s(suffix);
        // A suffix is cut only while the name has no TYPE of its own. So x_seconds_bucket becomes
        // x_seconds when that is the declared family, and the later suffixes then leave it alone,
        // while a plain counter declared as y_count keeps its full name.
        if (!e.types.count(family) && family.size() > s.size() && family.compare(family.size() - s.size(), s.size(), s) == 0)
          family = family.substr(0, family.size() - s.size());
      }
      if (!e.types.count(family) || !helped.count(family)) e.problems.push_back("no HELP/TYPE before " + name);
      // The last space is the separator even when a label value contains spaces, because the value
      // pattern allows none.
      std::string key = line.substr(0, line.rfind(' '));
      if (e.samples.count(key)) e.problems.push_back("twice: " + key);
      std::string value = m[5];
      e.samples[key] = value == "+Inf" || value == "Inf" ? INFINITY : std::stod(value);
    } else {
      // Blank lines and comments other than HELP and TYPE end up here too, so the renderer may
      // write neither.
      e.problems.push_back("not a metric line: " + line);
    }
  }
  for (const auto& [family, t] : e.types) {
    if (t != "histogram") continue;
    double last = 0;
    // Buckets in the order written must not decrease; +Inf equals _count.
    std::istringstream again(text);
    while (std::getline(again, line)) {
      // The opening brace is part of the prefix, so only this family's bucket samples match and
      // not a longer name that begins the same way.
      if (line.rfind(family + "_bucket{", 0) != 0) continue;
      double v = std::stod(line.substr(line.rfind(' ') + 1));
      if (v < last) e.problems.push_back("bucket decreases: " + line);
      last = v;
    }
    // Looks the +Inf bucket up with le as its only label; a histogram with further labels would
    // need them in both keys and a separate running value per label set.
    if (e.at(family + "_bucket{le=\"+Inf\"}") != e.at(family + "_count"))
      e.problems.push_back(family + ": +Inf bucket differs from _count");
  }
  return e;
}

TEST(Metrics, RendersEveryFamilyFromTheCounters) {
  agent::Metrics m;
  m.online = true;
  m.connectAttempts = 5;
  m.reconnects = 4;
  m.requestsEnded = 7;
  m.bytesRelayed = 123456;
  m.inFlight = 2;
  m.modelReportFailures = 1;
  m.addError("upstream_failed");
  m.addError("upstream_failed");
  m.addError("forbidden_target");
  // A code that is not a protocol word never reaches a label as it is.
  m.addError("/api/paas/v4/chat?key=sk-secret\"}\n");
  // Buckets are cumulative: 0.003 counts from le="0.005" up, 0.2 joins at le="0.25", and 100 lies
  // above le="30", so it shows only in +Inf. That gives 1, 2, 2 and 3 below, and a sum of 100.203.
  m.observeHeadSeconds(0.003);
  m.observeHeadSeconds(0.2);
  m.observeHeadSeconds(100);

  std::string text = renderMetrics(m);
  Exposition e = parseExposition(text);
  EXPECT_TRUE(e.problems.empty()) << ::testing::PrintToString(e.problems) << "\n" << text;
  const std::map<std::string, double> expected = {
      {"orvane_relay_online", 1},
      {"orvane_relay_connect_attempts_total", 5},
      {"orvane_relay_reconnects_total", 4},
      {"orvane_relay_requests_total{outcome=\"end\"}", 7},
      {"orvane_relay_requests_total{outcome=\"err\",code=\"upstream_failed\"}", 2},
      {"orvane_relay_requests_total{outcome=\"err\",code=\"forbidden_target\"}", 1},
      {"orvane_relay_requests_total{outcome=\"err\",code=\"other\"}", 1},
      {"orvane_relay_bytes_relayed_total", 123456},
      {"orvane_relay_requests_in_flight", 2},
      {"orvane_relay_model_report_failures_total", 1},
      {"orvane_relay_provider_head_seconds_bucket{le=\"0.005\"}", 1},
      {"orvane_relay_provider_head_seconds_bucket{le=\"0.25\"}", 2},
      {"orvane_relay_provider_head_seconds_bucket{le=\"30\"}", 2},
      {"orvane_relay_provider_head_seconds_bucket{le=\"+Inf\"}", 3},
      {"orvane_relay_provider_head_seconds_count", 3},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(e.at(key), value) << key;
  // The sum is added up in floating point, so it is compared with a tolerance, unlike the
  // whole-number counts.
  EXPECT_NEAR(e.at("orvane_relay_provider_head_seconds_sum"), 100.203, 1e-9);
  EXPECT_EQ(e.types["orvane_relay_provider_head_seconds"], "histogram");
  EXPECT_EQ(e.types["orvane_relay_online"], "gauge");
  // Searches the raw text, so a leak would be found in a HELP line as well as in a label.
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_EQ(text.find("/api"), std::string::npos);

  // Metrics nothing has touched must still render as valid text, with the online gauge present as
  // 0 and not left out (-1).
  agent::Metrics fresh;
  Exposition zero = parseExposition(renderMetrics(fresh));
  EXPECT_TRUE(zero.problems.empty());
  EXPECT_EQ(zero.at("orvane_relay_online"), 0);
}

// Counts after a known mix of relayed requests, from the agent itself.
// Behind the dashboard the relay can be paused: the gauge follows the
// controller's typed paused flag, whatever the status's wording.
TEST(Metrics, PausedGaugeFollowsTheController) {
  testing::SimProcess sim;
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("orvane-paused-" + std::to_string(getpid()));
  fs::create_directories(dir);
  app::setConfigPath((dir / "desktop.json").string());
  ASSERT_TRUE(app::SaveConfig({sim.platformUrl(), "agent-token-demo", "sk-paused", "demo"}));
  // Declared before the App that is given its address, so it is destroyed after it on every way
  // out of the test.
  HeadlessShell shell(nullptr, nullptr);
  app::AppOptions o;
  o.agent = testing::fastOptions();
  auto a = std::make_unique<app::App>(browserAppOptions(o));
  a->startup(&shell);
  // Nothing updates these metrics; they only give renderMetrics something to print. The paused
  // gauge comes from its second argument alone.
  agent::Metrics m;
  auto paused = [&] { return parseExposition(renderMetrics(m, shell.paused())).at("orvane_relay_paused"); };
  EXPECT_EQ(paused(), 0);
  ASSERT_TRUE(testing::eventually([&] { return a->GetStatus().Online; }));
  ASSERT_TRUE(a->Pause());
  // Read without waiting: the shell must already report the pause when Pause() returns. After
  // Resume() the test allows some delay.
  EXPECT_EQ(paused(), 1);
  ASSERT_TRUE(a->Resume());
  EXPECT_TRUE(testing::eventually([&] { return paused() == 0; }));
  a->shutdown();
  // The App goes before its configuration path is reset and the directory removed, so it never
  // runs without them.
  a.reset();
  app::setConfigPath("");
  fs::remove_all(dir);
  // Without a controller (the plain relay) there is no such gauge.
  EXPECT_EQ(renderMetrics(m).find("orvane_relay_paused"), std::string::npos);
}

TEST(Metrics, CountsAKnownMixOfRelayedRequests) {
  testing::SimAgent sa;
  auto metrics = std::make_shared<agent::Metrics>();
  auto opts = sa.options();
  // Set before start, so the agent counts into the same object the test renders.
  opts.metrics = metrics;
  sa.start(opts);
  ASSERT_TRUE(sa.waitOnline());
  using testing::Json;
  auto request = [&](Json frame) {
    return sa.control("request", Json{{"frame", frame}, {"timeout_ms", orvane::testing::scaledMs(20000)}})["frames"];
  };
  for (int i = 0; i < 3; ++i)
    request({{"t", "req"}, {"id", "e" + std::to_string(i)}, {"method", "POST"}, {"path", "/api/paas/v4/echo"}});
  request({{"t", "req"}, {"id", "big"}, {"path", "/api/paas/v4/sim/large"}, {"query", "size=100000&piece=8192"}});
  request({{"t", "req"}, {"id", "no"}, {"path", "/v1/chat"}});

  // The agent counts on its own threads, after the frames left: wait for the whole mix.
  Exposition e;
  // All four conditions are checked on one snapshot, and e keeps the last one for the checks
  // below. Three echoes and one large reply make 4 ends; /v1/chat is refused as forbidden_target
  // and adds no head time, so that count is 4 as well, not 5.
  ASSERT_TRUE(testing::eventually([&] {
    e = parseExposition(renderMetrics(*metrics));
    return e.at("orvane_relay_requests_in_flight") == 0 && e.at("orvane_relay_requests_total{outcome=\"end\"}") == 4 &&
           e.at("orvane_relay_requests_total{outcome=\"err\",code=\"forbidden_target\"}") == 1 &&
           e.at("orvane_relay_provider_head_seconds_count") == 4;
  }, std::chrono::seconds(20))) << renderMetrics(*metrics);
  EXPECT_TRUE(e.problems.empty());
  EXPECT_EQ(e.at("orvane_relay_online"), 1);
  EXPECT_GE(e.at("orvane_relay_connect_attempts_total"), 1);
  EXPECT_EQ(e.at("orvane_relay_requests_total{outcome=\"end\"}"), 4);
  EXPECT_EQ(e.at("orvane_relay_requests_total{outcome=\"err\",code=\"forbidden_target\"}"), 1);
  // A lower bound: the large reply alone accounts for 100000 bytes, and the echoes may add more.
  EXPECT_GE(e.at("orvane_relay_bytes_relayed_total"), 100000);
  EXPECT_EQ(e.at("orvane_relay_requests_in_flight"), 0);
  EXPECT_EQ(e.at("orvane_relay_provider_head_seconds_count"), 4);
}

// The program serves them, with nothing of the configuration in them.
TEST(Metrics, RelayServesThemWithoutSecrets) {
  testing::SimProcess sim;
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-met-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place, so tmpl may be used as a path only after
  // this call.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path home = tmpl;
  std::filesystem::create_directories(home / ".tandemix");
  std::ofstream(home / ".tandemix" / "desktop.json")
      << app::encodeConfig({sim.platformUrl(), "agent-token-demo", "sk-SECRET-key", "user-NAME"});

  // Port 0 lets the system pick a free port; the test learns which from the relay's log.
  auto relay = testing::detail::startRelay({"--metrics", "127.0.0.1:0"}, home.string(), -1);
  unsigned short port = 0;
  ASSERT_TRUE(relay.waitFor([&] {
    std::smatch m;
    static const std::regex at(R"(metrics at http://127\.0\.0\.1:([0-9]+)/metrics)");
    // A named copy is needed because the match results point into the string that was searched.
    const std::string err = relay.err();
    if (std::regex_search(err, m, at)) port = static_cast<unsigned short>(std::stoi(m[1]));
    // The address is read from stderr and the online state from stdout. Both are awaited, as they
    // can arrive in either order.
    return port != 0 && relay.out().find("\"online\":true") != std::string::npos;
  })) << relay.err();

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  auto reply = testing::rawHttp(port, "GET /metrics HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), kMetricsContentType);
  Exposition e = parseExposition(reply.body);
  EXPECT_TRUE(e.problems.empty()) << reply.body;
  // Checks the whole raw reply, headers included, and also looks for the configuration's file name
  // and directory.
  for (const char* secret : {"agent-token-demo", "sk-SECRET-key", "user-NAME", "desktop.json", home.c_str()})
    EXPECT_EQ(reply.raw.find(secret), std::string::npos) << secret;
  auto head = testing::rawHttp(port, "HEAD /metrics HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.header("Content-Length"), "0");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(testing::rawHttp(port, "GET /other HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n").status, 404);
  EXPECT_EQ(testing::rawHttp(port, "POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n").status,
            405);
  // A name rebound to this machine, or none: refused like the dashboard refuses it.
  for (const char* other : {"Host: rebound.example:", "Host: 127.0.0.1:1\r\nX-Port: "}) {
    auto r = testing::rawHttp(port, "GET /metrics HTTP/1.1\r\n" + std::string(other) + std::to_string(port) +
                                        "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 403) << other;
    EXPECT_EQ(r.body, "") << other;
  }
  EXPECT_EQ(testing::rawHttp(port, "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n").status, 403);

  // SIGTERM must end in a normal exit with status 0. Waiting for it also means the home directory
  // is removed only once the relay no longer uses it.
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.waitExit(), 0);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace orvane::headless
