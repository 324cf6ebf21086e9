// Drives the whole controller through the call endpoint as the page does:
// sign in, save the key, go online, relay, pause, resume, statistics.
#include <gtest/gtest.h>

#include "page/call_router.h"
#include "page/replies.h"
#include "page/window_face.h"
#include "controller_fixture.h"

namespace orvane::app {
namespace {

using page::kMaxCallBody;
using page::makeMiddleware;

using nlohmann::json;
using testing::eventually;

class PageFlow : public testing::ControllerTest {
 protected:
  // The page's call: POST /ipc/<name> with a JSON array; answers the reply object.
  json call(const std::string& name, const json& args = json::array()) {
    // The handler is built on the first call and kept for the rest of the test. Its fallback
    // answers 404, so a call that the middleware does not take fails the status check below.
    if (!handler_) {
      handler_ = makeMiddleware(app(), [](const LocalRequest&) { return LocalResponse{404, {}, ""}; },
                                home_.dir() + "/trace.log");
    }
    auto r = handler_(LocalRequest{"POST", "/ipc/" + name, {{"content-type", "application/json"}}, args.dump()});
    // Refused calls also come back with status 200; the refusal is told by the "__err" member in
    // the body.
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    EXPECT_EQ(r.body.back(), '\n');
    return json::parse(r.body);
  }
  LocalHandler handler_;
};

TEST_F(PageFlow, SignInSaveKeyRelayPauseResumeStats) {
  accountConfig({{"baseline", false}});
  app().startup(&shell_);

  auto info = call("GetInfo")["data"];
  // The whole object is compared, so this also proves that "username" is absent until someone has
  // signed in.
  EXPECT_EQ(info, json({{"configured", false}, {"server", url()}, {"has_key", false}}));

  // A braced list of plain strings becomes a JSON array, here ["demo","nope"], which is the
  // argument form the endpoint takes.
  auto bad = call("Login", {"demo", "nope"});
  EXPECT_EQ(bad["__err"], "用户名或密码错误");
  EXPECT_EQ(call("Login", {"demo", "demo-pass"}), json({{"data", "demo"}}));
  info = call("GetInfo")["data"];
  EXPECT_EQ(info, json({{"configured", true}, {"username", "demo"}, {"server", url()}, {"has_key", false}}));

  EXPECT_EQ(call("SaveKey", {"  "})["data"], nullptr);
  // A successful save also answers with null data, so the presence of "__err" is what tells the
  // refusal of a blank key apart.
  EXPECT_TRUE(call("SaveKey", {"  "}).contains("__err"));
  EXPECT_EQ(call("SaveKey", {" sk-flow.key \n"}), json({{"data", nullptr}}));
  EXPECT_EQ(call("GetInfo")["data"]["has_key"], true);

  // Going online happens in the background, so the status is polled. Requests are pushed only
  // after it reports online.
  ASSERT_TRUE(eventually([&] { return call("GetStatus")["data"]["online"] == true; }));
  EXPECT_TRUE(shell_.waitStatus([](const agent::Status& s) { return s.Online; }));
  pushRequest("buyer-1");
  pushRequest("buyer-2");
  // Both requests must be counted before the statistics are read, since exactly 2 are expected
  // there.
  ASSERT_TRUE(eventually([&] { return call("GetStatus")["data"]["req_handled"] == 2; }));

  auto stats = call("GetStats");
  ASSERT_FALSE(stats.contains("__err")) << stats.dump();
  EXPECT_EQ(stats["data"]["today"]["requests"], 2);
  EXPECT_EQ(stats["data"]["by_day"].size(), 7u);
  EXPECT_TRUE(stats["data"]["models"].is_array());
  // What the page receives equals what the platform sent, member for member.
  auto sent = json::parse(orvane::testing::httpGet(url() + "/_sim/account/stats").body);
  // "relayed" is in the platform's own answer but not in what the page gets, so it is taken out
  // before the comparison.
  sent.erase("relayed");
  EXPECT_EQ(stats["data"], sent);

  EXPECT_EQ(call("Pause"), json({{"data", nullptr}}));
  auto paused = call("GetStatus")["data"];
  EXPECT_EQ(paused["online"], false);
  EXPECT_NE(paused["detail"].get<std::string>().find("暂停"), std::string::npos);
  // The "status" event the shell sends the page.
  EXPECT_EQ(page::statusJson(shell_.statuses().back().status), R"({"online":false,"detail":"已暂停出租","req_handled":0})");
  // Pausing is not repeatable: a second call while paused is refused with an error.
  EXPECT_EQ(call("Pause")["__err"], "agent 未在运行");

  EXPECT_EQ(call("Resume"), json({{"data", nullptr}}));
  ASSERT_TRUE(eventually([&] { return call("GetStatus")["data"]["online"] == true; }));

  EXPECT_EQ(call("OpenConsole"), json({{"data", nullptr}}));
  ASSERT_EQ(desktop_->opened().size(), 1u);
  EXPECT_EQ(call("ReadClipboard"), json({{"data", "clip <text>"}}));
  // Quit answers with an empty object, without the null "data" member that Pause and Resume give.
  EXPECT_EQ(call("Quit"), json::object());
  EXPECT_EQ(shell_.calls().back(), "quit");
  expectNoRelayLeft();
}

}  // namespace
}  // namespace orvane::app
