// The ledger behind a running agent: buyers' requests pushed through the
// simulator's tunnel to its provider come out as exactly those records, and
// a locked file never holds up the relay.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "ledger/ledger.h"
#include "ledger/metrics_lines.h"
#include "sim_agent.h"
#include "wait_scale.h"

namespace orvane::ledger {
namespace {

using namespace std::chrono_literals;
using orvane::testing::eventually;
using orvane::testing::Json;
using orvane::testing::SimAgent;

// Runs requests through a simulated agent with a ledger attached as its observer, then reads the
// database back through a separately opened Store and compares it with what was sent. SetUp only
// makes the directory; each test calls start() itself, which opens the ledger first because the
// agent takes the observer with its start options. Frames go in through the simulator's control
// calls, and sync() comes before the read, since a second connection sees only committed rows.
class LedgerRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-ledger-relay-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array, not a
    // string literal.
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/ledger.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void start(LedgerOptions o = {}) {
    auto l = Ledger::open(path_, std::move(o));
    ASSERT_TRUE(l) << l.error();
    ledger = std::move(*l);
    auto opts = s.options();
    opts.observer = ledger->observer();
    s.start(opts);
    ASSERT_TRUE(s.waitOnline());
  }

  // Hands back the frames that answered. The cancelled cases use "push" instead, because they must
  // act while the answer is still pending.
  Json request(const Json& frame) { return s.control("request", {{"frame", frame}, {"timeout_ms", orvane::testing::scaledMs(30000)}})["frames"]; }

  std::string dir_, path_;
  std::unique_ptr<Ledger> ledger;  // outlives the agent below
  SimAgent s;
};

TEST_F(LedgerRelay, EveryKindOfRequestGivesExactlyItsRecord) {
  LedgerOptions o;
  start(o);
  // Sits in the message content of each body built below; the end of the test searches the raw
  // file for it.
  const std::string secret = "body-marker-7f3a";
  auto body = [&](const std::string& model) {
    return base64::encode(R"({"model":")" + model + R"(","messages":[{"role":"user","content":")" + secret + "\"}]}");
  };
  struct Case {
    Json frame;
    bool cancelMidStream = false;
    // What the ledger must hold for it.
    std::string path, model, ending;
    // 0 stands for an answer whose head never came; such a record has no headMs either.
    int status;
    bool streamed;
    // nullopt means the answer reported no usage, which is kept apart from a reported zero.
    std::optional<std::int64_t> prompt, completion;
  };
  // The order matters: records are matched to cases by index. Paths are expected without their
  // query and in normal form, so "/api/paas/v4//sim/./chat" is recorded as
  // "/api/paas/v4/sim/chat". A 429 still has the ending "end", because its answer was relayed
  // whole.
  const Case cases[] = {
      {{{"id", "plain"}, {"method", "POST"}, {"path", "/api/paas/v4/sim/chat"}, {"query", "prompt=11&completion=22"},
        {"body_b64", body("glm-4.6")}},
       false, "/api/paas/v4/sim/chat", "glm-4.6", "end", 200, false, 11, 22},
      {{{"id", "streamed"}, {"method", "POST"}, {"path", "/api/anthropic/v1/sim/chat"},
        {"query", "family=anthropic&stream=1&n=5&prompt=30&completion=40"}, {"body_b64", body("glm-4.5-air")}},
       false, "/api/anthropic/v1/sim/chat", "glm-4.5-air", "end", 200, true, 30, 40},
      {{{"id", "openai-stream"}, {"method", "POST"}, {"path", "/api/paas/v4//sim/./chat"},
        {"query", "stream=1&n=300&prompt=5&completion=600"}, {"body_b64", body("glm-4.6")}},
       false, "/api/paas/v4/sim/chat", "glm-4.6", "end", 200, true, 5, 600},
      {{{"id", "refused"}, {"method", "POST"}, {"path", "/api/paas/v4/sim/quota"}, {"body_b64", body("glm-4.6")}},
       false, "/api/paas/v4/sim/quota", "glm-4.6", "end", 429, false, std::nullopt, std::nullopt},
      {{{"id", "broken"}, {"path", "/api/paas/v4/sim/broken"}, {"query", "after=10"}},
       false, "/api/paas/v4/sim/broken", "", "upstream_failed", 200, false, std::nullopt, std::nullopt},
      {{{"id", "unreachable"}, {"path", "/api/paas/v4/sim/hang"}},
       true, "/api/paas/v4/sim/hang", "", "aborted", 0, false, std::nullopt, std::nullopt},
      {{{"id", "cancelled"}, {"path", "/api/paas/v4/sim/sse"}, {"query", "n=100000&gap_ms=10"}},
       true, "/api/paas/v4/sim/sse", "", "cancelled", 200, true, std::nullopt, std::nullopt},
  };
  // One request at a time, so that the records are written in the order of the table.
  for (const auto& c : cases) {
    Json frame = c.frame;
    frame["t"] = "req";
    if (!c.cancelMidStream) {
      auto frames = request(frame);
      ASSERT_FALSE(frames.empty()) << frame.dump();
      continue;
    }
    std::string id = frame["id"];
    s.control("push", {{"frame", frame}});
    // Cancelled once the provider holds it, or once the answer flows.
    ASSERT_TRUE(eventually([&] {
      // The hanging request gets no chunk to wait for, so the provider's own count shows that it
      // has arrived. The other one waits for its first chunk; cancelled any sooner, it could end
      // without the status 200 the table expects.
      if (id == "unreachable")
        return Json::parse(orvane::testing::httpGet(s.sim.providerUrl() + "/_sim/provider/stats").body)["hanging"] == 1;
      return !s.received("?t=chunk&id=" + id).empty();
    }));
    // An err frame with the request's id is what cancels it.
    s.control("push", {{"frame", {{"t", "err"}, {"id", id}}}});
    ASSERT_TRUE(ledger->sync());
    // The cancel may reach the ledger after the sync above, so the count decides. For
    // "unreachable", at index 5, it must come to 6 before the next case starts.
    ASSERT_TRUE(eventually([&] {
      return ledger->counters().written.load() == static_cast<std::uint64_t>(&c - cases + 1);
    }));
  }
  // Refused before anything is relayed: not a relayed request.
  request({{"t", "req"}, {"id", "forbidden"}, {"path", "/v1/chat"}});
  ASSERT_TRUE(ledger->sync());

  auto store = Store::openExisting(path_);
  ASSERT_TRUE(store) << store.error();
  auto got = (*store)->since(0);
  ASSERT_TRUE(got);
  // The forbidden path left no record, so there are exactly as many as cases.
  ASSERT_EQ(got->size(), std::size(cases));
  for (std::size_t i = 0; i < got->size(); ++i) {
    const Record& r = (*got)[i];
    const Case& c = cases[i];
    SCOPED_TRACE(c.frame["id"].get<std::string>());
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.model, c.model);
    EXPECT_EQ(r.ending, c.ending);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.streamed, c.streamed);
    EXPECT_EQ(r.promptTokens, c.prompt);
    EXPECT_EQ(r.completionTokens, c.completion);
    // A head time exists exactly when a status does; only "unreachable" has neither.
    EXPECT_EQ(r.headMs.has_value(), c.status != 0);
    EXPECT_GE(r.totalMs, r.headMs.value_or(0));
    // The size is that of the decoded body, not of its base64 text in the frame.
    EXPECT_EQ(r.requestBytes, c.frame.contains("body_b64")
                                  ? static_cast<std::int64_t>(base64::decode(c.frame["body_b64"].get<std::string>())->size())
                                  : 0);
    if (c.ending == "end") {
      EXPECT_GT(r.answerBytes, 0);
    }
  }
  // 11 + 30 + 5 = 46 prompt tokens, and below 22 + 40 + 600 = 662 completion tokens.
  EXPECT_EQ(ledger->counters().promptTokens.load(), 46u);
  EXPECT_EQ(ledger->counters().completionTokens.load(), 662u);
  // Four answers reported no usage: on /metrics they are counted as such,
  // and the tokens are the three reports' only.
  EXPECT_EQ(ledger->counters().usageReported.load(), 3u);
  EXPECT_EQ(ledger->counters().usageUnreported.load(), 4u);
  std::string metrics;
  appendMetrics(metrics, ledger->counters());
  for (const char* line : {"orvane_relay_usage_reports_total{report=\"present\"} 3\n",
                           "orvane_relay_usage_reports_total{report=\"absent\"} 4\n",
                           "orvane_relay_tokens_total{direction=\"prompt\"} 46\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;

  // Nothing of a body, a header or the key in the file.
  ledger.reset();
  std::ifstream in(path_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // An empty or unopened file would pass each of the searches below without proving anything.
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(secret), std::string::npos);
  EXPECT_EQ(bytes.find(s.key), std::string::npos);
  EXPECT_EQ(bytes.find(s.token), std::string::npos);
  // This is the start of the first case's query string: the path is recorded, the query is not.
  EXPECT_EQ(bytes.find("prompt=11"), std::string::npos);
}

// 200 streams while someone else holds the file: each one completes, the
// records beyond the queue are counted, and the rest is written afterwards.
TEST_F(LedgerRelay, LockedFileWhileStreamsRelay) {
  LedgerOptions o;
  // Far fewer places than the 200 streams, so that records must be dropped while the file is
  // locked.
  o.queueCapacity = 40;
  o.commitEvery = 20ms;
  o.busyWaitMs = 5;
  start(o);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  // Taken only after start(), which needs the file to itself to open the ledger. In write-ahead
  // mode this lock stops other writers, so each commit the ledger tries now fails as busy.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  const int kStreams = 200;
  // Pushed without waiting for the answers, so the streams overlap.
  for (int i = 0; i < kStreams; ++i) {
    s.control("push", {{"frame",
                        {{"t", "req"},
                         {"id", "s" + std::to_string(i)},
                         {"method", "POST"},
                         {"path", "/api/paas/v4/sim/chat"},
                         {"query", "stream=1&n=5&gap_ms=20"},
                         {"body_b64", base64::encode(R"({"model":"glm-4.6"})")}}}});
  }
  ASSERT_TRUE(eventually([&] { return s.received("?t=end").size() == static_cast<std::size_t>(kStreams); }, 120s))
      << s.received("?t=end").size();
  // The lock must not show on the relay side: all 200 streams end normally and none with an error.
  EXPECT_TRUE(s.received("?t=err").empty());
  EXPECT_FALSE(ledger->behind().empty());
  // Read while the lock still holds; the sum further down relies on nothing being dropped after
  // this.
  const auto dropped = ledger->counters().dropped.load();
  // At most 40 records wait in the queue and 40 more are in the writer's hands, so at least 200 -
  // 80 = 120 are dropped.
  EXPECT_GE(dropped, static_cast<std::uint64_t>(kStreams - 2 * 40));

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(ledger->sync(30s));
  // Each stream is accounted for once, either written or dropped.
  EXPECT_EQ(ledger->counters().written.load() + dropped, static_cast<std::uint64_t>(kStreams));
  auto store = Store::openExisting(path_);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->totals(0, INT64_MAX)->requests, static_cast<std::int64_t>(ledger->counters().written.load()));
}

}  // namespace
}  // namespace orvane::ledger
