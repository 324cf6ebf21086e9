// What `log` prints for each request and day: no control character from a
// buyer's model name or path in any form, no spreadsheet formula in CSV,
// an 80-column table, and unknown usage as unknown.
#include "headless/log_forms.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "headless/cli_text.h"
#include "headless/figures.h"
#include "headless/log_query.h"
#include "headless/safe_text.h"
#include "ledger/day.h"

namespace orvane::headless {
namespace {

using ledger::Record;

// The figures are known, so that a test can change just the ones it is about. Some expected texts
// rest on them: the CSV check for unknown usage looks for the 80 and 900 bytes set here.
Record request(const std::string& model, const std::string& path) {
  Record r;
  r.startedMs = 1'781'000'000'000;
  r.path = path;
  r.model = model;
  r.status = 200;
  r.ending = "end";
  r.headMs = 120;
  r.totalMs = 3400;
  r.requestBytes = 80;
  r.answerBytes = 900;
  r.promptTokens = 11;
  r.completionTokens = 22;
  return r;
}

// Every code point of `s` (valid UTF-8 assumed).
std::vector<char32_t> codePoints(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and the mask below keeps its payload bits. For C2 9B the
    // length is 2 and the mask 0x3F >> 1 = 0x1F, so C2 gives 2; adding the six bits 0x1B of 9B
    // makes (2 << 6) | 0x1B = U+009B.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool validUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();  // throws on bytes that are not UTF-8
    return true;
  } catch (...) {
    return false;
  }
}

// Nothing a terminal or a reader could be misled by: no C0 but the line
// ends the form itself writes, no DEL, no C1, no direction control.
void expectNoControls(const std::string& line, const std::string& what) {
  // codePoints needs valid UTF-8, so this has to come first. A failed ASSERT leaves only this
  // helper; the calling loop goes on with its next form or language.
  ASSERT_TRUE(validUtf8(line)) << what;
  std::string body;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A CR is passed over only as part of a CR LF that closes the whole text, as in a CSV row. A
    // CR elsewhere stays in body and goes through the check below.
    if (line[i] == '\n' || (line.compare(i, 2, "\r\n") == 0 && i + 2 == line.size())) continue;
    body += line[i];
  }
  // Whole code points are tested, not bytes, because a valid character can hold bytes in the C1
  // range: 智 is E6 99 BA, and 99 alone would look like a control.
  for (char32_t cp : codePoints(body)) {
    EXPECT_FALSE(isControl(cp)) << what << ": U+" << std::hex << static_cast<unsigned>(cp) << " in " << line;
  }
}

// A buyer's hostile texts: each is used as the model name and as the path.
const std::vector<std::pair<const char*, std::string>> kHostile = {
    {"ESC title", "\x1b]0;PWNED\x07"},
    {"ESC colour", "glm\x1b[31mred"},
    {"NUL", std::string("glm\0x", 5)},
    {"BEL, BS, CR, LF, TAB", "a\a\b\r\n\tb"},
    {"DEL", "a\x7f" "b"},
    {"C1 CSI", "a\xc2\x9b" "31mb"},
    {"C1 OSC", "a\xc2\x9d" "0;x\xc2\x9c"},
    {"RLO", "a\xe2\x80\xae" "fdp.exe"},
    {"LRI..PDI", "\xe2\x81\xa6x\xe2\x81\xa9"},
    {"LRM, RLM, ALM", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c"},
    {"invalid UTF-8", "a\xff\xfe\xc2" "b\xed\xa0\x80"},
    {"overlong ESC", "\xc0\x9b[31m"},
    {"formula", "=HYPERLINK(\"http://x\",\"y\")"},
    {"formula after space", " =1+1"},
    {"formula after separator", "a;=1+1"},
    {"plus, minus, at", "+1,-1;@SUM(A1)"},
    {"full-width formula", "\xef\xbc\x9d" "1+1"},
};

TEST(LogForms, NoControlCharacterLeavesInAnyForm) {
  for (const auto& [name, hostile] : kHostile) {
    for (bool asModel : {true, false}) {
      Record r = asModel ? request(hostile, "/v4/chat") : request("glm-4.6", hostile);
      const std::string what = std::string(name) + (asModel ? " as model" : " as path");
      for (LogForm form : {LogForm::Table, LogForm::Wide, LogForm::Json, LogForm::Csv}) {
        for (Lang lang : {Lang::En, Lang::Zh}) expectNoControls(recordLine(r, form, lang), what);
      }
      // The four totals are requests, input tokens, output tokens and requests without a usage
      // report.
      ledger::DayModelTotals day{0, hostile, {1, 2, 3, 0}};
      for (LogForm form : {LogForm::Table, LogForm::Json, LogForm::Csv}) {
        expectNoControls(summaryLine(day, true, form, Lang::En), what + " in the summary");
      }
      expectNoControls(modelLines({{{hostile, {1, 2, 3, 0}}}, 0, {}}, Lang::Zh), what + " by model");
    }
  }
}

// JSON requires escapes only for characters below U+0020, the quote and the backslash. The rows
// with DEL, C1 and direction controls ask for more, while Chinese must stay readable, so escaping
// everything outside ASCII would fail the last row.
TEST(LogForms, JsonKeepsTheTextEscapedWithU) {
  struct Case {
    std::string model;
    const char* encoded;  // as it stands in the line
    // Equal to model except for the invalid byte FF, which comes back as U+FFFD because JSON text
    // cannot carry it.
    std::string decoded;  // what a JSON reader gets back
  };
  // A literal is split after a hex escape when a hex digit follows, since the escape would take
  // that digit too: \x9b31m would begin with the one escape \x9b31. Where a NUL is inside, the
  // length is given, or the string would end there.
  const Case cases[] = {
      {"\x1b]0;PWNED\x07", R"("\u001b]0;PWNED\u0007")", "\x1b]0;PWNED\x07"},
      {std::string("a\0b", 3), R"("a\u0000b")", std::string("a\0b", 3)},
      {"a\x7f", R"("a\u007f")", "a\x7f"},
      {"a\xc2\x9b" "31m", R"("a\u009b31m")", "a\xc2\x9b" "31m"},
      {"a\xc2\x9d", R"("a\u009d")", "a\xc2\x9d"},
      {"\xe2\x80\xae" "abc", R"("\u202eabc")", "\xe2\x80\xae" "abc"},
      {"\xe2\x81\xa6\xe2\x81\xa9", R"("\u2066\u2069")", "\xe2\x81\xa6\xe2\x81\xa9"},
      {"a\xff" "b", R"("a\ufffdb")", "a\xef\xbf\xbd" "b"},
      {"智谱 glm", "\"智谱 glm\"", "智谱 glm"},
  };
  for (const auto& c : cases) {
    const std::string line = recordLine(request(c.model, "/p"), LogForm::Json, Lang::En);
    EXPECT_NE(line.find(std::string("\"model\":") + c.encoded), std::string::npos) << line;
    EXPECT_EQ(nlohmann::json::parse(line)["model"], c.decoded);
  }
}

TEST(LogForms, TheTableFitsEightyColumns) {
  const std::string longest(200, 'm');
  // Each name strains the width differently: 200 narrow letters, 60 lead bytes without their
  // continuation bytes, 22 Chinese characters that take two columns each, and no name at all.
  const std::vector<std::string> models = {"glm-4.6", longest, std::string(60, '\xe6') /* not UTF-8 */,
                                           "智谱清言超长的模型名称智谱清言超长的模型名称", ""};
  for (Lang lang : {Lang::En, Lang::Zh}) {
    EXPECT_LE(displayWidth(recordHeader(LogForm::Table, lang)), 81u);
    EXPECT_LE(displayWidth(summaryHeader(LogForm::Table, lang)), 81u);
    const std::string opening =
        totalsLine(say(lang, Msg::LogSpanDays, {"2026-12-10", "2026-12-17"}), {999'999'999, 999'999'999'999, 999'999'999'999, 999'999'999}, lang);
    std::size_t from = 0;
    // Measures each line without its line feed. For ab LF cd LF, nl is 2 and then 5, giving the
    // pieces from 0 to 2 and from 3 to 5. from must move before the next find, which starts there.
    for (auto nl = opening.find('\n'); nl != std::string::npos; from = nl + 1, nl = opening.find('\n', from)) {
      EXPECT_LE(displayWidth(opening.substr(from, nl - from)), 80u) << opening;
    }
    for (const auto& m : models) {
      Record r = request(m, "/" + longest);
      r.promptTokens = 123'456'789;
      r.totalMs = 987'654;
      for (const std::string& line : {recordLine(r, LogForm::Table, lang),
                                      summaryLine({0, m, {999'999, 123'456'789, 1, 5}}, true, LogForm::Table, lang),
                                      modelLines({{{m, {999'999, 123'456'789, 1, 5}}}, 0, {}}, lang)}) {
        std::size_t from = 0;
        for (auto nl = line.find('\n'); nl != std::string::npos; from = nl + 1, nl = line.find('\n', from)) {
          EXPECT_LE(displayWidth(line.substr(from, nl - from)), 80u) << line;
        }
      }
    }
    // --wide keeps every detail: the whole path.
    EXPECT_NE(recordLine(request("glm", "/" + longest), LogForm::Wide, lang).find("/" + longest), std::string::npos);
  }
}

TEST(LogForms, UnknownUsageIsNeverZero) {
  Record r = request("glm-4-flash", "/v4/chat");
  r.promptTokens.reset();
  r.completionTokens.reset();
  for (Lang lang : {Lang::En, Lang::Zh}) {
    const std::string line = recordLine(r, LogForm::Table, lang);
    EXPECT_NE(line.find("—"), std::string::npos) << line;
    // Only the last ten bytes are searched, because other figures of the record, such as status
    // 200, have zeros of their own.
    EXPECT_EQ(line.substr(line.size() - 10).find('0'), std::string::npos) << line;
  }
  auto json = nlohmann::json::parse(recordLine(r, LogForm::Json, Lang::En));
  EXPECT_TRUE(json["prompt_tokens"].is_null());
  EXPECT_NE(recordLine(r, LogForm::Csv, Lang::En).find(",80,900,,\r\n"), std::string::npos);

  // Totals: all unreported reads as such; partly unreported says how many.
  const ledger::Totals none{8, 0, 0, 8}, some{28, 1000, 2000, 23};
  EXPECT_EQ(totalsLine("Today:", none, Lang::En), "Today:\n  8 requests · usage not reported\n");
  EXPECT_EQ(totalsLine("今日：", none, Lang::Zh), "今日：\n  8 次请求 · 用量未报告\n");
  EXPECT_EQ(totalsLine("Today:", some, Lang::En),
            "Today:\n  28 requests · input 1,000 · output 2,000 tokens\n"
            "  23 of them without a usage report: their tokens are unknown\n");
  const std::string byModel = modelLines({{{"glm-4-flash", none}, {"", some}}, 0, {}}, Lang::Zh);
  EXPECT_NE(byModel.find("glm-4-flash"), std::string::npos);
  EXPECT_EQ(byModel.find("glm-4-flash                            8         0"), std::string::npos) << byModel;
  EXPECT_NE(byModel.find("—"), std::string::npos) << byModel;
  EXPECT_NE(byModel.find("（未知）"), std::string::npos) << byModel;
  auto day = nlohmann::json::parse(summaryLine({0, "glm-4-flash", none}, true, LogForm::Json, Lang::En));
  EXPECT_TRUE(day["prompt_tokens"].is_null());
  EXPECT_EQ(day["unreported_requests"], 8);
  EXPECT_EQ(summaryLine({0, "m", none}, true, LogForm::Csv, Lang::En), "1970-01-01,\"m\",8,,,8\r\n");
}

TEST(LogQuery, SpansLimitsAndMistakes) {
  std::int64_t today = 0, d10 = 0, d12 = 0;
  ASSERT_TRUE(ledger::parsePlatformDate("2026-12-17", today));
  ASSERT_TRUE(ledger::parsePlatformDate("2026-12-10", d10));
  ASSERT_TRUE(ledger::parsePlatformDate("2026-12-12", d12));
  // One hour into the platform's day, so the start of today cannot be mistaken for now. In UTC it
  // is still 17:00 on 2026-12-16, and taking the UTC day would give the wrong date.
  const std::int64_t now = today + 3'600'000;
  const std::int64_t day = ledger::kDayMs, open = INT64_MAX;
  struct Case {
    std::vector<std::string> args;
    // from is the start of the first day and to the start of the day after the last one, so the
    // day given to --until is included whole. A to of 0 marks a row that must fail.
    std::int64_t from, to;
    LogForm form;
    bool summary;
    // -1 stands for no limit, the default of JSON and CSV; the table and --wide default to the
    // latest 50.
    std::int64_t latest;
    // Null leaves the text unchecked, which only a row that succeeds may do.
    const char* span;  // or the failure
  };
  // --days counts its last day: 8 days up to the 17th begin at 17 - 7 = the 10th, and 3 days up to
  // the 12th begin at the 10th too. --until alone means just that day. 2026-02-30 has the right
  // shape but is no date.
  const Case cases[] = {
      {{}, today, open, LogForm::Table, false, 50, "Today (2026-12-17, the platform's day, UTC+8):"},
      {{"--json"}, today, open, LogForm::Json, false, -1, nullptr},
      {{"--csv", "--limit", "5"}, today, open, LogForm::Csv, false, 5, nullptr},
      {{"--limit=all"}, today, open, LogForm::Table, false, -1, nullptr},
      {{"--wide"}, today, open, LogForm::Wide, false, 50, nullptr},
      {{"--since", "2026-12-10"}, d10, open, LogForm::Table, false, 50,
       "2026-12-10 to 2026-12-17 (the platform's days, UTC+8):"},
      {{"--since", "2026-12-10", "--until", "2026-12-12"}, d10, d12 + day, LogForm::Table, false, 50, nullptr},
      {{"--until", "2026-12-12"}, d12, d12 + day, LogForm::Table, false, 50, "2026-12-12 (the platform's day, UTC+8):"},
      {{"--days", "8"}, d10, open, LogForm::Table, false, 50, nullptr},
      {{"--days", "1"}, today, open, LogForm::Table, false, 50, "2026-12-17 (the platform's day, UTC+8):"},
      {{"--days", "3", "--until", "2026-12-12"}, d10, d12 + day, LogForm::Table, false, 50, nullptr},
      {{"--summary", "--days", "8", "--csv"}, d10, open, LogForm::Csv, true, -1, nullptr},
      {{"--json", "--csv"}, 0, 0, LogForm::Table, false, 0, "--json and --csv do not go together"},
      {{"--wide", "--json"}, 0, 0, LogForm::Table, false, 0, "--wide and --json do not go together"},
      {{"--since", "2026-12-10", "--days", "3"}, 0, 0, LogForm::Table, false, 0, "--since and --days do not go together"},
      {{"--summary", "--limit", "3"}, 0, 0, LogForm::Table, false, 0, "--summary and --limit do not go together"},
      {{"--since", "yesterday"}, 0, 0, LogForm::Table, false, 0, "--since takes a date as YYYY-MM-DD"},
      {{"--until", "2026-02-30"}, 0, 0, LogForm::Table, false, 0, "--until takes a date as YYYY-MM-DD"},
      {{"--since", "2026-12-12", "--until", "2026-12-10"}, 0, 0, LogForm::Table, false, 0, "--until is before --since"},
      {{"--days", "0"}, 0, 0, LogForm::Table, false, 0, "--days takes a number of days from 1 to 3650"},
      {{"--days", "-3"}, 0, 0, LogForm::Table, false, 0, "--days takes a number of days from 1 to 3650"},
      {{"--limit", "0"}, 0, 0, LogForm::Table, false, 0, "--limit takes a number of requests or all"},
      {{"--limit", "many"}, 0, 0, LogForm::Table, false, 0, "--limit takes a number of requests or all"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto q = readLogQuery(c.args, now);
    const bool fails = c.to == 0;
    // Has to stop the test on a mismatch, since the lines below read the error or the value,
    // whichever this row promises.
    ASSERT_EQ(q.ok(), !fails) << line << (q ? "" : q.error());
    if (fails) {
      EXPECT_EQ(q.error(), c.span) << line;
      continue;
    }
    EXPECT_EQ(q->fromMs, c.from) << line;
    EXPECT_EQ(q->toMs, c.to) << line;
    EXPECT_EQ(q->form, c.form) << line;
    EXPECT_EQ(q->summary, c.summary) << line;
    EXPECT_EQ(q->latest, c.latest) << line;
    if (c.span) {
      EXPECT_EQ(q->span, c.span) << line;
    }
  }
}

}  // namespace
}  // namespace orvane::headless
