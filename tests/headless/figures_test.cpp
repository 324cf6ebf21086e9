// The dashboard's formatting rules as `orvane-relay stats` prints them.
#include "headless/figures.h"

#include <gtest/gtest.h>

namespace orvane::headless {
namespace {

// Feeds fixed values to the number formatters and compares the exact text, then builds whole
// statistics tables and searches them for pieces. The table shows the same forms as the single
// values, so a changed threshold or rounding can fail in both places. toFixed decides on the
// stored double, not on the decimal as typed: 1.125 is an exact tie and goes up to 1.13, while
// 1.005 lies just below and stays 1.00.
TEST(Figures, ToFixedRoundsExactTiesUpLikeTheBrowser) {
  struct Case {
    double v;
    int decimals;
    const char* shown;
  };
  const Case cases[] = {
      {0.5, 0, "1"},   {1.5, 0, "2"},    {2.5, 0, "3"},          // printf would give 0, 2, 2
      {1.125, 2, "1.13"}, {0.125, 2, "0.13"},                    // exact binary ties
      {1.005, 2, "1.00"},                                        // stored just below 1.005
      {9.995, 2, "9.99"},  {0.0005, 3, "0.001"}, {0.00005, 4, "0.0001"},
      {99.995, 2, "100.00"}, {0, 4, "0.0000"}, {123456789.0, 0, "123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(toFixed(c.v, c.decimals), c.shown) << c.v << " " << c.decimals;
}

TEST(Figures, CountsMoneyAndChange) {
  struct Num {
    std::optional<double> v;
    const char* shown;
  };
  // The unit is chosen before rounding: 99999999 is under 1e8, so it is divided by 1e4 and rounds
  // to 10000.0万, not to 1.00亿.
  const Num counts[] = {
      {std::nullopt, "–"}, {0, "0"}, {9999, "9999"}, {1e4, "1.0万"}, {12345, "1.2万"}, {99999999, "10000.0万"},
      {1e8, "1.00亿"}, {123456789, "1.23亿"},
  };
  for (const auto& c : counts) EXPECT_EQ(fmtNum(c.v), c.shown);
  // Larger amounts get fewer decimals, also chosen before rounding: 99.999 keeps two and becomes
  // ¥100.00, while 100 itself has none.
  const Num money[] = {
      {std::nullopt, "–"}, {0, "¥0.0000"}, {0.005, "¥0.0050"}, {0.5, "¥0.500"}, {1, "¥1.00"}, {99.999, "¥100.00"},
      {100, "¥100"}, {1e4, "¥1.00万"}, {12345.678, "¥1.23万"},
  };
  for (const auto& c : money) EXPECT_EQ(fmtCny(c.v), c.shown);
  struct Change {
    double today, yesterday;
    const char* shown;
  };
  // From 4 to 3 is (3 - 4) / 4, so 25% down. A zero yesterday allows no percentage: it reads 新增,
  // or — when today is zero too.
  const Change changes[] = {
      {3, 4, "昨日 4 · \u221225%"}, {15, 10, "昨日 10 · +50%"}, {10, 10, "昨日 10 · +0%"},
      {5, 0, "昨日 0 · 新增"},        {0, 0, "—"},               {1, 3, "昨日 3 · \u221267%"},
      {0, 20000, "昨日 2.0万 · \u2212100%"},
  };
  for (const auto& c : changes) EXPECT_EQ(delta(c.today, c.yesterday), c.shown);
}

TEST(Figures, TableShowsEveryFigureAndNoControlCharacters) {
  app::AgentStats s;
  s.Today = {137, 1000, 500, 1.6276, 2};
  s.Yesterday = {489, 0, 0, std::nullopt};
  s.Week = {3123, 4528350, 1186740, 37.1012, 0};
  s.Total = {20987, 0, 0};
  s.Keys = {3, 5, 2};
  s.Codes = {4, 27};
  s.ByDay = std::vector<app::AgentStats::DayStats>{{"2026-12-14", 1000, 10}, {"2026-12-15", 1, 1}, {"2026-12-16", 0, 0}};
  s.ModelsTop = std::vector<app::AgentStats::ModelUse>{{"glm-4.6\x1b[31m", 12, 34567}};
  s.TopKeys = std::vector<app::AgentStats::KeyUse>{{"a1b2", "", 5, 0}};
  std::string t = statsTable(s, "2026-12-15");
  // 1500 is today's 1000 + 500, and 571.5万 is the week's 4528350 + 1186740. The last text belongs
  // to an empty list, so here it must be absent.
  for (const char* want : {"今日请求", "137", "昨日 489 · \u221272%", "1500", "失败 2", "¥1.63", "按官方按量价",
                           "今日在用 2 / 共 5", "累计已售 27 次", "2.1万", "3123 请求 · 571.5万 tok · ¥37.10",
                           "› 12-15", "  12-14", "glm-4.6?[31m", "3.5万 tok", "12 次", "*a1b2", "近 7 天无用量"}) {
    if (std::string(want) == "近 7 天无用量") {
      EXPECT_EQ(t.find(want), std::string::npos) << t;
    } else {
      EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
    }
  }
  EXPECT_EQ(t.find('\x1b'), std::string::npos);
  EXPECT_EQ(t.find(" · 失败"), std::string::npos);  // no errors this week

  app::AgentStats empty;
  std::string e = statsTable(empty, "2026-12-15");
  for (const char* want : {"无失败", "近 7 天无调用", "近 7 天无用量", "—"}) EXPECT_NE(e.find(want), std::string::npos) << want;
  // A cost the platform did not send stays "–", not ¥0.
  EXPECT_NE(e.find("今日折算产值"), std::string::npos);
  EXPECT_NE(e.find("–"), std::string::npos);
  EXPECT_EQ(e.find("¥"), std::string::npos);
}

TEST(Figures, DisplayWidthCountsWideCharactersTwice) {
  EXPECT_EQ(displayWidth("abc"), 3u);
  EXPECT_EQ(displayWidth("今日请求"), 8u);
  // Five narrow characters and one wide one: 5 + 2 = 7.
  EXPECT_EQ(displayWidth("¥1.00万"), 7u);
  EXPECT_EQ(displayWidth("–—"), 2u);
}

}  // namespace
}  // namespace orvane::headless
