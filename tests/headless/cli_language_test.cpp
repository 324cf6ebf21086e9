// Which language a run speaks, from the locale variables as gettext reads
// them, and the texts and counts in each.
#include "headless/cli_language.h"

#include <gtest/gtest.h>

#include <map>

#include "headless/cli_text.h"

namespace orvane::headless {
namespace {

// The suites that call the command line's functions in process read its
// English texts, whatever the machine's locale.
[[maybe_unused]] const bool kEnglish = (useLanguage(Lang::En), true);

TEST(CliLanguage, FromTheLocaleAsGettextReadsIt) {
  struct Case {
    std::map<std::string, std::string> env;
    Lang lang;
  };
  const Case cases[] = {
      {{}, Lang::En},
      {{{"LANG", "zh_CN.UTF-8"}}, Lang::Zh},
      {{{"LANG", "zh_TW.UTF-8"}}, Lang::Zh},
      {{{"LANG", "zh"}}, Lang::Zh},
      {{{"LANG", "en_US.UTF-8"}}, Lang::En},
      {{{"LANG", "de_DE.UTF-8"}}, Lang::En},
      {{{"LANG", "zhx_XX"}}, Lang::En},
      {{{"LANG", ""}}, Lang::En},
      // LC_ALL over LC_MESSAGES over LANG; an empty one counts as unset.
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}}, Lang::Zh},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, Lang::En},
      {{{"LC_MESSAGES", "en_US.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}}, Lang::Zh},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, Lang::En},
      {{{"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}}, Lang::Zh},
      // LANGUAGE comes first, its first language this program speaks.
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_CN"}}, Lang::Zh},
      {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "en"}}, Lang::En},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "fr:zh_CN:en"}}, Lang::Zh},
      {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "fr:de"}}, Lang::Zh},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", ":zh"}}, Lang::Zh},
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LANGUAGE", "zh"}}, Lang::Zh},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}}, Lang::Zh},
      // ...but not in the C locale, where gettext ignores it.
      {{{"LANGUAGE", "zh_CN"}}, Lang::En},
      {{{"LANG", "C"}, {"LANGUAGE", "zh_CN"}}, Lang::En},
      {{{"LC_ALL", "POSIX"}, {"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "zh_CN"}}, Lang::En},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& [k, v] : c.env) line += k + "=" + v + " ";
    auto lang = languageFrom([&](const char* name) -> const char* {
      auto at = c.env.find(name);
      return at == c.env.end() ? nullptr : at->second.c_str();
    });
    EXPECT_EQ(lang, c.lang) << line;
  }
}

TEST(CliLanguage, TextsTakeTheirValuesInEachLanguagesOrder) {
  EXPECT_EQ(say(Lang::En, Msg::LogShown, {"50", "153"}),
            "The latest 50 of 153 requests; more with --limit N or all, details with --wide");
  EXPECT_EQ(say(Lang::Zh, Msg::LogShown, {"50", "153"}),
            "显示最近 50 次，共 153 次；--limit N 或 all 显示更多，--wide 显示细节");
  // A value used twice, and one not given.
  EXPECT_NE(say(Lang::Zh, Msg::WarnRemote, {"--ui", "192.0.2.1:80", "80"}).find("ssh -L 80:127.0.0.1:80 THIS-HOST"),
            std::string::npos);
  EXPECT_EQ(say(Lang::En, Msg::ErrNotFor, {"--json"}), "--json does not apply to ");
}

TEST(CliLanguage, EveryTextHasBothLanguages) {
  for (int m = 0; m < static_cast<int>(Msg::End); ++m) {
    const std::string en = text(static_cast<Msg>(m), Lang::En), zh = text(static_cast<Msg>(m), Lang::Zh);
    EXPECT_FALSE(en.empty()) << m;
    EXPECT_FALSE(zh.empty()) << m;
    // The same values in both.
    for (char n = '1'; n <= '9'; ++n) {
      const std::string slot = std::string("{") + n + "}";
      EXPECT_EQ(en.find(slot) == std::string::npos, zh.find(slot) == std::string::npos) << en << " / " << zh;
    }
  }
}

TEST(CliLanguage, CountsAsTheDashboardInChineseGroupedInEnglish) {
  struct Case {
    std::int64_t n;
    const char* en;
    const char* zh;
  };
  const Case cases[] = {
      {0, "0", "0"},
      {999, "999", "999"},
      {1000, "1,000", "1000"},
      {9999, "9,999", "9999"},
      {10000, "10,000", "1.0万"},
      {360458, "360,458", "36.0万"},
      {2000000, "2,000,000", "200.0万"},
      {123456789, "123,456,789", "1.23亿"},
      {-1234, "-1,234", "-1234"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countText(c.n, Lang::En), c.en) << c.n;
    EXPECT_EQ(countText(c.n, Lang::Zh), c.zh) << c.n;
  }
}

}  // namespace
}  // namespace orvane::headless
