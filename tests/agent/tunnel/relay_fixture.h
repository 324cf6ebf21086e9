// Shared pieces of the relay's integration tests: the provider simulator, a
// fake tunnel connection, frame helpers and the nginx HTTP/2 front.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/tunnel/frame.h"
#include "agent/tunnel/relay.h"
#include "common/base64.h"
#include "eventually.h"
#include "sim_process.h"
#include "tunnel/fake_link.h"

namespace orvane::tunnel::testing {

using Json = nlohmann::json;
inline constexpr const char* kKey = "sk-user-key.Do-Not-Leak";

using orvane::testing::eventually;

inline std::vector<Json> parseAll(const std::vector<std::string>& messages) {
  std::vector<Json> out;
  for (const auto& m : messages) {
    EXPECT_FALSE(m.empty());
    EXPECT_EQ(m.back(), '\n');
    out.push_back(Json::parse(m));
  }
  return out;
}

inline std::vector<Json> framesFor(const std::shared_ptr<FakeLink>& link, const std::string& id) {
  return link->framesFor(id);
}

inline bool isFinal(const Json& f) { return f["t"] == "end" || f["t"] == "err"; }

// Waits for the request's final frame and returns every frame of it.
inline std::vector<Json> waitFinal(const std::shared_ptr<FakeLink>& link, const std::string& id,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::vector<Json> frames;
  bool ok = eventually([&] { return link->finished(id); }, limit);
  frames = framesFor(link, id);
  // What it did get, and whether its transfer is still waiting or moving:
  // tells a stalled stream from a slow one.
  EXPECT_TRUE(ok) << "no final frame for id " << id << " after " << frames.size() << " frames; transfers paused "
                  << link->pausedTransfers() << ", active " << link->activeTransfers();
  return frames;
}

inline std::string kinds(const std::vector<Json>& frames) {
  std::string s;
  for (const auto& f : frames) {
    if (!s.empty()) s += ",";
    std::string t = f["t"];
    s += t;
  }
  return s;
}

// The response body from the chunk frames; checks each chunk's size.
inline std::string bodyOf(const std::vector<Json>& frames, std::size_t* chunks = nullptr) {
  std::string body;
  std::size_t n = 0;
  for (const auto& f : frames) {
    if (f["t"] != "chunk") continue;
    auto piece = base64::decode(f["data_b64"].get<std::string>());
    if (!piece) {
      ADD_FAILURE() << piece.error();
      continue;
    }
    EXPECT_GE(piece->size(), 1u);
    EXPECT_LE(piece->size(), 32768u);
    body += *piece;
    ++n;
  }
  if (chunks) *chunks = n;
  return body;
}

inline Frame req(std::string id, std::string method, std::string path, std::string query = "",
                 std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  Frame f;
  f.T = "req";
  f.ID = std::move(id);
  f.Method = std::move(method);
  f.Path = std::move(path);
  f.Query = std::move(query);
  f.Headers = std::move(headers);
  if (!body.empty()) f.BodyB64 = base64::encode(body);
  return f;
}

inline void relay(const std::shared_ptr<FakeLink>& link, Frame f) {
  link->post([link, f = std::move(f)]() mutable { handleReq(link, link->env(), std::move(f)); });
}

// Byte i of the simulator's large body.
inline std::string largeBody(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

inline std::string headerOf(const Json& echo, const std::string& name) {
  for (const auto& h : echo["headers"]) {
    std::string n = h[0];
    if (n.size() == name.size() && strncasecmp(n.c_str(), name.c_str(), n.size()) == 0) return h[1];
  }
  return "<absent>";
}

// Debian's nginx as an HTTP/2 TLS front for the simulator's provider, with a
// throw-away CA (tests/sim/nginx/front.py). SSL_CERT_FILE points at the CA
// while it runs.
class FrontProcess {
 public:
  explicit FrontProcess(int upstreamPort) {
    // Not __FILE__: a compiler cache may have made it relative.
    std::string script = std::string(ORVANE_SIM_DIR) + "/nginx/front.py";
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // It runs until its stdin closes.
    child_ = std::make_unique<orvane::testing::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", script, "--upstream", std::to_string(upstreamPort)},
        orvane::testing::ChildOptions().input(in[0]).stderrToTest());
    close(in[0]);
    stdin_ = in[1];
    child_->waitFor([&] { return child_->out().find('\n') != std::string::npos || child_->exited(); },
                    std::chrono::seconds(60));
    std::string line = orvane::testing::firstLine(*child_);
    char ca[400] = {0};
    if (std::sscanf(line.c_str(), "READY port=%d ca=%399s", &port_, ca) != 2) {
      stop();
      throw std::runtime_error("nginx front did not start: " + line);
    }
    ca_ = ca;
    setenv("SSL_CERT_FILE", ca_.c_str(), 1);
  }
  ~FrontProcess() { stop(); }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ca() const { return ca_; }

 private:
  void stop() {
    unsetenv("SSL_CERT_FILE");
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (child_) child_->stop(std::chrono::seconds(10));
    child_.reset();
  }

  std::unique_ptr<orvane::testing::ChildProcess> child_;
  int stdin_ = -1;
  int port_ = 0;
  std::string ca_;
};

// A provider simulator shared by a test suite, and a fresh link per test.
class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new orvane::testing::SimProcess(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override { link_ = makeLink(sim_->providerUrl()); }
  void TearDown() override {
    for (auto& l : links_) {
      // Every way out releases the response, the timer and the table entry.
      EXPECT_TRUE(eventually([&] { return l->activeTransfers() == 0 && l->timersPending() == 0 && l->tableSize() == 0; }))
          << "transfers " << l->activeTransfers() << ", timers " << l->timersPending() << ", table " << l->tableSize();
      // The key reaches the provider only.
      for (const auto& m : l->sent()) EXPECT_EQ(m.find(kKey), std::string::npos) << m.substr(0, 200);
      l->shutdown();
    }
    links_.clear();
    link_.reset();
  }

  std::shared_ptr<FakeLink> makeLink(const std::string& base, std::chrono::milliseconds limit = std::chrono::minutes(15)) {
    auto l = std::make_shared<FakeLink>(base, kKey, limit);
    links_.push_back(l);
    return l;
  }

  std::string provider(const std::string& path) const { return sim_->providerUrl() + path; }

  // Relays one request and returns its frames once the final one is there.
  std::vector<Json> roundTrip(Frame f, const std::shared_ptr<FakeLink>& link = nullptr) {
    auto l = link ? link : link_;
    std::string id = f.ID;
    relay(l, std::move(f));
    return waitFinal(l, id);
  }

  static inline orvane::testing::SimProcess* sim_ = nullptr;
  std::shared_ptr<FakeLink> link_;
  std::vector<std::shared_ptr<FakeLink>> links_;
};

}  // namespace orvane::tunnel::testing
