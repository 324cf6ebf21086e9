// The plan edit as the page sends it: what it changes, what it keeps, and
// the fields a person types. The refusals, through the endpoint, are in
// call_router_test.cpp.
#include "page/arguments.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace orvane::page {
namespace {

// Each value here differs from what the cases below set it to, and none is empty or zero, so an
// ignored key or a field reset by mistake shows in the comparison.
lending::PlanSettings someSettings() {
  lending::PlanSettings s;
  // Minutes after midnight: 480 to 1320 is 08:00 to 22:00.
  s.windows = {{8 * 60, 22 * 60}};
  s.zone = "UTC";
  s.dailyTokens = 100;
  s.quotaRefusals = 2;
  s.quotaMinutes = 10;
  s.cooldownMinutes = 60;
  s.keepDays = 30;
  return s;
}

TEST(PlanEdit, ChangesTheKeysGivenAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::optional<std::string> version;
    std::function<void(lending::PlanSettings&)> change;
  } cases[] = {
      {"{}", std::nullopt, [](lending::PlanSettings&) {}},
      {R"({"version":"v3","state":{"lend":false},"today":{"tokens":5},"error":"x"})", "v3",
       [](lending::PlanSettings&) {}},
      {R"({"version":7})", std::nullopt, [](lending::PlanSettings&) {}},
      {R"({"hours":[]})", std::nullopt, [](lending::PlanSettings& s) { s.windows.clear(); }},
      // Typed as a person types it: full-width digits, colon and dash.
      {R"({"hours":["１３：００－１４：００","23:00-02:00"]})", std::nullopt,
       [](lending::PlanSettings& s) { s.windows = {{13 * 60, 14 * 60}, {23 * 60, 2 * 60}}; }},
      {R"({"zone":""})", std::nullopt, [](lending::PlanSettings& s) { s.zone.clear(); }},
      {R"({"zone":"Asia/Shanghai","daily_tokens":0})", std::nullopt,
       [](lending::PlanSettings& s) {
         s.zone = "Asia/Shanghai";
         // Zero is a value given, not a missing key: it must replace the 100.
         s.dailyTokens = 0;
       }},
      {R"({"quota_refusals":1000,"quota_minutes":1440,"cooldown_minutes":10080,"keep_days":0})", std::nullopt,
       [](lending::PlanSettings& s) {
         // The edges of the accepted ranges: 1000, 1440 and 10080 are the upper ends, 0 kept days
         // the lower one.
         s.quotaRefusals = 1000;
         s.quotaMinutes = 1440;
         s.cooldownMinutes = 10080;
         s.keepDays = 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto edit = parsePlanEdit(c.text);
    ASSERT_TRUE(edit) << edit.error();
    // A version that is not text, such as 7, reads as none and does not refuse the edit.
    EXPECT_EQ(edit->version, c.version);
    auto applied = edit->apply(someSettings());
    ASSERT_TRUE(applied) << applied.error();
    lending::PlanSettings want = someSettings();
    c.change(want);
    EXPECT_EQ(*applied, want);
  }
}

TEST(PlanEdit, TheSameTimeTwiceIsRefusedWithItsReason) {
  // Parsing itself refuses, before any settings are involved. An end before the start is accepted,
  // as 23:00-02:00 above shows.
  auto edit = parsePlanEdit(R"({"hours":["08:00-08:00"]})");
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error(), "出租时段的开始与结束相同；全天出租请删除所有时段");
}

TEST(CallArguments, TextsAndNullsOnly) {
  struct Case {
    std::string body;
    bool list;
    std::optional<Args> texts;
  } cases[] = {
      {"", true, Args{}},
      {"null", true, Args{}},
      {R"(["a",null,"<b>"])", true, Args{"a", "", "<b>"}},
      {"[1]", true, std::nullopt},
      {R"(["a",{}])", true, std::nullopt},
      {"{}", false, std::nullopt},
      {"[", false, std::nullopt},
      {"[] x", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Two steps: argumentList takes an array, with an empty body or null as an empty one;
    // textArguments then takes texts and nulls, null becoming "". So "[1]" passes the first and
    // fails the second.
    auto list = argumentList(c.body);
    ASSERT_EQ(list.has_value(), c.list) << c.body;
    if (list) {
      EXPECT_EQ(textArguments(*list), c.texts) << c.body;
    }
  }
}

}  // namespace
}  // namespace orvane::page
