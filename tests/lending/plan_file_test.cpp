// The plan's file: what is written reads back the same, privately; a file
// that is wrong says what is wrong; every window text round-trips.
#include "lending/plan_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace orvane::lending {
namespace {

// Checks window parsing from a table, then takes one plan file through its life in a temporary
// folder: absent, saved, read back, overwritten with bad text, and replaced by an edit. The order
// matters, since the loop leaves its last bad text on disk and the edit after it starts from that.
// Versions link the steps: a read reports one, and an edit can pass one to say which contents it
// starts from.
TEST(PlanFile, WindowTextsAndTheSettingsFile) {
  struct Case {
    const char* text;
    bool ok;
    // What windowText gives after parsing, in normal form: "8:00" gains its zero, full-width
    // digits become ASCII, and an end of 24:00 comes back as 00:00. Not compared for refused
    // texts.
    const char* back;
  };
  const Case cases[] = {
      {"22:00-08:00", true, "22:00-08:00"}, {"08:30-17:45", true, "08:30-17:45"}, {"18:00-24:00", true, "18:00-00:00"},
      {"8:00-9:00", true, "08:00-09:00"},   {"０８：３０－１７：４５", true, "08:30-17:45"},
      {"09:00-09:00", false, ""},           {"00:00-24:00", false, ""},           {"25:00-01:00", false, ""},
      {"09:60-10:00", false, ""},           {"09:00-10:00x", false, ""},          {"", false, ""},
      {"09:00", false, ""},
  };
  for (const auto& c : cases) {
    auto w = parseWindow(c.text);
    EXPECT_EQ(w.ok(), c.ok) << c.text;
    // Tests w again, so a text wrongly refused fails the check above without being dereferenced
    // here.
    if (c.ok && w) {
      EXPECT_EQ(windowText(*w), c.back) << c.text;
    }
  }

  char tmpl[] = "/tmp/orvane-plan-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/plan.json";
  auto none = readPlanFile(path);
  ASSERT_TRUE(none);
  // A missing file is no error: it reads as default settings, with "none" as its version.
  EXPECT_EQ(none->settings, PlanSettings{});
  EXPECT_EQ(none->version, "none");
  PlanSettings s;
  // Minutes from midnight. The first window runs from 1320 to 480; an end below the start means it
  // crosses midnight.
  s.windows = {{22 * 60, 8 * 60}, {12 * 60, 13 * 60}};
  s.zone = "Asia/Shanghai";
  s.dailyTokens = 2000000;
  s.quotaRefusals = 3;
  s.quotaMinutes = 10;
  s.cooldownMinutes = 60;
  s.keepDays = 30;
  ASSERT_TRUE(savePlan(path, s));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto back = readPlanFile(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->settings, s);
  EXPECT_EQ(back->version, planFileVersion(path));

  const std::pair<const char*, const char*> bad[] = {
      {"[]", "不是 JSON 对象"},
      {R"({"hours":"22:00-08:00"})", "\"hours\" 不是列表"},
      {R"({"hours":["22-08"]})", "HH:MM-HH:MM"},
      {R"({"hours":["08:00-08:00"]})", "开始与结束相同"},
      {R"({"zone":"Mars/Olympus"})", "未知的时区"},
      {R"({"daily_tokens":-1})", "daily_tokens"},
      {R"({"quota_guard":{"minutes":0}})", "\"minutes\" 应在 1"},
      {R"({"keep_days":-1})", "\"keep_days\" 应在 0"},
  };
  for (const auto& [text, why] : bad) {
    // The temporary stream truncates the previous text and closes at the end of the statement, so
    // the new text is on disk before the read.
    std::ofstream(path) << text;
    auto r = readPlanFile(path);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(path), std::string::npos) << r.error();
    // An edit that does not start from the broken file knowingly leaves it.
    EXPECT_FALSE(editPlanFile(path, std::nullopt, [](PlanSettings p) -> Result<PlanSettings> { return p; }));
  }
  // One that does, replaces it.
  EXPECT_TRUE(editPlanFile(path, planFileVersion(path), [](PlanSettings p) -> Result<PlanSettings> { return p; }));
  EXPECT_TRUE(readPlanFile(path));

  // A plan set before the first sign-in: its folder is made, for the user alone.
  const std::string fresh = dir + "/not-yet/plan.json";
  auto made = editPlanFile(fresh, std::nullopt, [](PlanSettings p) -> Result<PlanSettings> {
    p.dailyTokens = 50000;
    return p;
  });
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(readPlanFile(fresh)->settings.dailyTokens, 50000);
  // Owner-only with the execute bit, which a folder needs to be entered; the file above has read
  // and write alone.
  EXPECT_EQ(std::filesystem::status(dir + "/not-yet").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::lending
