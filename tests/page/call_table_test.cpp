// Every call the page can make, through the endpoint: its row in the call
// table (arity, slow or not) and the shape of its reply, member names and
// order included, so a renamed or moved key fails here. The exact bytes of
// filled-in replies are in replies_test.cpp.
#include "page/call_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "fake_desktop.h"
#include "fake_shell.h"
#include "page/window_face.h"
#include "temp_home.h"

namespace orvane::page {
namespace {

using app::LocalRequest;
using app::LocalResponse;
using Json = nlohmann::ordered_json;

// A value's shape: objects as their members in order, an array as the shape
// of its first element, everything else as its kind.
std::string shape(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::string out = "{";
      for (const auto& [k, m] : v.items()) out += (out.size() > 1 ? "," : "") + k + ":" + shape(m);
      return out + "}";
    }
    case Json::value_t::array: return v.empty() ? "[]" : "[" + shape(v.front()) + "]";
    case Json::value_t::string: return "text";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

const std::string kTotals = "requests:number,prompt_tokens:number,completion_tokens:number,unknown_usage:number";
const std::string kDay = "{day:text,today:bool," + kTotals + ",dropped:number,by_model:[],recent:[],events:[]}";
const std::string kPeriod = "{requests:number,prompt_tokens:number,completion_tokens:number,cost_cny:null,errors:number}";
const std::string kStats =
    "{today:" + kPeriod + ",yesterday:{requests:number,prompt_tokens:number,completion_tokens:number,cost_cny:null}," +
    "week:" + kPeriod + ",total:{requests:number,prompt_tokens:number,completion_tokens:number},by_day:null," +
    "keys:{active:number,total:number,used_today:number},codes:{active:number,sold:number},models_top:null," +
    "top_keys:null,keys_active:number,codes_active:number,models:null}";
const std::string kPlan =
    "{hours:[],zone:text,daily_tokens:number,quota_refusals:number,quota_minutes:number,cooldown_minutes:number,"
    "keep_days:number,version:text,error:text,zone_in_force:text,zone_label:text,machine_zone:text,"
    "state:{lend:bool,reason:text,detail:text,until_ms:null},"
    "today:{tokens:number,estimated:number,unreported:number,counted_from_ms:number,whole_day:bool,day_zone:text},"
    "ledger:bool,now_ms:number}";

struct Expected {
  std::string name;
  std::size_t arity;
  bool slow;
  Json args;  // sent as the body
  int status;
  std::string shape;
};

// In the order they are called: a controller that is not signed in and
// whose platform does not answer, so each failure shape shows too. Quit
// comes last: nothing runs after it.
const Expected kExpected[] = {
    {"GetInfo", 0, false, Json::array(), 200, "{data:{configured:bool,server:text,has_key:bool}}"},
    {"Login", 2, true, {"demo", "pw"}, 200, "{__err:text,data:text}"},
    {"SaveKey", 1, false, {"sk-1"}, 200, "{__err:text,data:null}"},
    {"GetStatus", 0, false, Json::array(), 200, "{data:{online:bool,detail:text,req_handled:number}}"},
    {"ReadClipboard", 0, false, Json::array(), 200, "{data:text}"},
    {"Pause", 0, false, Json::array(), 200, "{__err:text,data:null}"},
    {"Resume", 0, false, Json::array(), 200, "{__err:text,data:null}"},
    {"RestartAgent", 0, false, Json::array(), 200, "{__err:text,data:null}"},
    {"OpenConsole", 0, true, Json::array(), 200, "{__err:text,data:null}"},
    {"Greet", 0, false, Json::array(), 404, "{__err:text}"},
    {"GetStats", 0, false, Json::array(), 200, "{__err:text,data:" + kStats + "}"},
    {"ShowMainWindow", 0, false, Json::array(), 200, "{}"},
    {"GetLedger", 0, false, Json::array(), 200, "{data:" + kDay + "}"},
    {"GetLedgerDay", 1, false, {"2026-02-28"}, 200, "{data:" + kDay + "}"},
    {"GetLedgerHistory", 0, false, Json::array(), 200,
     "{data:{today:text,days:[{day:text," + kTotals + "}]}}"},
    {"GetLedgerCsv", 2, false, {"2026-02-27", "2026-02-28"}, 200, "{data:text}"},
    {"GetRun", 0, false, Json::array(), 200, "{data:{started_ms:number,handled:number,paused_at_ms:null}}"},
    {"GetPlan", 0, false, Json::array(), 200, "{data:" + kPlan + "}"},
    {"SavePlan", 1, false, {"{}"}, 200, "{data:null}"},
    {"Quit", 0, false, Json::array(), 200, "{}"},
};

TEST(CallTable, HoldsEveryCallOnceAndNothingElse) {
  std::vector<std::string> table, expected;
  for (const Call& c : callTable()) table.emplace_back(c.name);
  for (const Expected& e : kExpected) expected.push_back(e.name);
  std::sort(table.begin(), table.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(table, expected);
  for (const Expected& e : kExpected) {
    const Call* c = findCall(e.name);
    ASSERT_NE(c, nullptr) << e.name;
    EXPECT_EQ(c->arity, e.arity) << e.name;
    EXPECT_EQ(c->slow, e.slow) << e.name;
    EXPECT_EQ(c->run == nullptr, e.name == "Greet") << e.name;
  }
  for (const char* other : {"getinfo", "GetInfo ", "IsConfigured", ""}) EXPECT_EQ(findCall(other), nullptr) << other;
}

TEST(CallTable, EveryReplyHasItsShape) {
  app::testing::TempHome home;
  app::testing::FakeShell shell;
  app::AppOptions o;
  o.defaultServer = "http://127.0.0.1:1";
  o.desktop = std::make_shared<app::testing::FakeDesktop>("clip");
  app::App a(o);
  a.startup(&shell);
  auto handler = makeMiddleware(a, [](const LocalRequest&) { return LocalResponse{404, {}, ""}; },
                                home.dir() + "/trace.log");
  for (const Expected& e : kExpected) {
    LocalResponse r = handler(LocalRequest{"POST", "/ipc/" + e.name, {}, e.args.dump()});
    EXPECT_EQ(r.status, e.status) << e.name << ": " << r.body;
    Json body = Json::parse(r.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << e.name << ": " << r.body;
    EXPECT_EQ(shape(body), e.shape) << e.name << ": " << r.body;
  }
}

}  // namespace
}  // namespace orvane::page
