// reportModels against the provider simulator's model list.
#include "agent/tunnel/model_report.h"
#include "tunnel/relay_fixture.h"
#include "result_text.h"

namespace orvane::tunnel::testing {
namespace {

using orvane::testing::httpGet;
using orvane::testing::httpPost;

// Each test sets how the simulator answers the model list, runs one report on a link and checks
// both the error text and the frames sent. The mode stays set in the simulator, so tests that
// change it put "mode=list" back at the end.
class ModelReport : public RelayTest {
 protected:
  // Runs one report and returns its failure's text ("" on success); `frames`
  // gets what was sent.
  std::string run(const std::shared_ptr<FakeLink>& link, std::vector<Json>* frames) {
    std::mutex m;
    bool done = false;
    std::string result;
    // Counted before the report is posted, because a link keeps the frames of earlier runs: if one
    // was sent before, this run's frames start at index 1.
    std::size_t before = link->sent().size();
    link->post([&, link] {
      reportModels(link, *link->env(), [&](Result<void> reported) {
        // The text and the flag change under one lock, so a waiter that sees `done` also sees the
        // final result.
        std::lock_guard<std::mutex> lock(m);
        result = errorOf(reported);
        done = true;
      });
    });
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(m);
      return done;
    }));
    auto all = parseAll(link->sent());
    frames->assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return result;
  }

  void mode(const std::string& query) {
    // ASSERT_EQ needs a function that returns void, which is why this helper has no result to hand
    // back.
    ASSERT_EQ(httpPost(provider("/_sim/provider/models?" + query), "").status, 200);
  }
};

TEST_F(ModelReport, Variants) {
  struct Case {
    std::string mode;
    // No value means success, which run() returns as "". The "*" row is only checked for "parse
    // error", since the rest of that text is the parser's own.
    std::optional<std::string> err;  // exact text, or "*" for any error
    std::string frame;               // "" for none
  } cases[] = {
      {"mode=list", std::nullopt, R"({"t":"models_report","models":["glm-4.6","glm-4.5-air","glm-4-long"]})"},
      {"mode=dupes", std::nullopt, R"({"t":"models_report","models":["glm-b","glm-a","glm-b"]})"},
      {"mode=empty_ids", std::nullopt, ""},
      {"mode=empty", std::nullopt, ""},
      {"mode=null", std::nullopt, ""},
      {"mode=status&status=401", "models status 401", ""},
      {"mode=status&status=503", "models status 503", ""},
      {"mode=garbage", "*", ""},
      {"mode=wrong_type", "models: \"id\" of entry 0 is not a string", ""},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    std::vector<Json> frames;
    auto err = run(link_, &frames);
    if (c.err && *c.err == "*") {
      EXPECT_NE(err.find("parse error"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, c.err.value_or("")) << c.mode;
    }
    if (c.frame.empty()) {
      EXPECT_TRUE(frames.empty()) << c.mode;
    } else {
      ASSERT_EQ(frames.size(), 1u) << c.mode;
      EXPECT_EQ(frames[0], Json::parse(c.frame));
      // Parsing drops the newline that ends the frame, so it is checked on the raw text.
      EXPECT_EQ(link_->sent().back().back(), '\n');
    }
  }
  mode("mode=list");
}

TEST_F(ModelReport, SendsTheKeyToTheProviderOnly) {
  mode("mode=list");
  std::vector<Json> frames;
  EXPECT_EQ(run(link_, &frames), "");
  Json seen = Json::parse(httpGet(provider("/_sim/provider/model-requests")).body);
  // The simulator's list also holds requests from earlier runs, so the last entry is the one that
  // belongs to this report.
  EXPECT_EQ(seen["authorization"].back(), std::string("Bearer ") + kKey);
}

TEST_F(ModelReport, EmptyKeyStillAsksAndGetsTheRefusal) {
  mode("mode=status&status=401");
  auto link = std::make_shared<FakeLink>(sim_->providerUrl(), "");
  links_.push_back(link);
  std::vector<Json> frames;
  EXPECT_EQ(run(link, &frames), "models status 401");
  Json seen = Json::parse(httpGet(provider("/_sim/provider/model-requests")).body);
  EXPECT_EQ(seen["authorization"].back(), "Bearer ");
  mode("mode=list");
}

TEST_F(ModelReport, UnreachableProviderAndUnsafeKey) {
  std::vector<Json> frames;
  // Nothing is expected to listen on port 1. The error's wording is the system's, so only its
  // presence is checked.
  auto down = makeLink("http://127.0.0.1:1");
  EXPECT_NE(run(down, &frames), "");
  EXPECT_TRUE(frames.empty());

  // The line break would end the Authorization header and begin a second one, so the report must
  // fail before any frame is sent.
  auto bad = std::make_shared<FakeLink>(sim_->providerUrl(), "key\r\nX-Evil: 1");
  links_.push_back(bad);
  EXPECT_EQ(run(bad, &frames), "invalid header field value for \"Authorization\"");
  EXPECT_TRUE(frames.empty());
}

// A provider that never answers the model list: the report fails at its
// deadline and the transfer is gone.
TEST_F(ModelReport, HangingProviderFailsAtTheDeadline) {
  mode("mode=hang");
  // The 300 ms is the report's deadline, short enough to run out while the test waits.
  auto link = std::make_shared<FakeLink>(sim_->providerUrl(), kKey, std::chrono::minutes(15), std::chrono::milliseconds(300));
  links_.push_back(link);
  std::vector<Json> frames;
  auto err = run(link, &frames);
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
  EXPECT_TRUE(frames.empty());
  // The provider's own count falling to zero shows that the transfer was really closed and not
  // just reported as failed.
  EXPECT_TRUE(eventually([&] { return Json::parse(httpGet(provider("/_sim/provider/stats")).body)["models_hanging"] == 0; }));
  mode("mode=list");
}

TEST_F(ModelReport, FailedWriteIsReported) {
  mode("mode=list");
  // The provider still answers with a good list, so the error can only come from writing the frame
  // to the ended link.
  link_->end();
  std::vector<Json> frames;
  auto err = run(link_, &frames);
  EXPECT_EQ(err, boost::system::error_code(boost::asio::error::not_connected).message());
}

}  // namespace
}  // namespace orvane::tunnel::testing
