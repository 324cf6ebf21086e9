// What the running relay says to a person, in each language: the pause's
// words, the status lines, and the pause and resume events passed on.
#include "headless/relay_voice.h"

#include <cerrno>

#include <gtest/gtest.h>

#include <vector>

#include "headless/cli_text.h"
#include "lending/wording.h"

namespace orvane::headless {
namespace {

// Checks the wording functions and the RelayVoice object directly, with no process, network or
// real clock. The wording tests are tables: a hand-built failure, lending view or status goes in,
// and the exact sentence in each language is expected out. The RelayVoice tests feed it a sequence
// of statuses and resume notices and collect what its two callbacks receive, because its output
// depends on what was said before. Times are offsets from one fixed midnight UTC, so "today" and
// "tomorrow" in the sentences do not depend on when the tests run.
constexpr std::int64_t kMin = 60000, kHour = 60 * kMin;
// 2026-12-15 00:00 UTC = 08:00 in Beijing.
constexpr std::int64_t kDay0 = 1797292800000;

// Builds the view a pause sentence is made from, with the moment and zone fixed so that only the
// decision, the count and the plan's problem vary between rows.
lending::LendingView pausedBy(lending::Decision d, lending::DayCount count = {},
                             std::optional<lending::PlanProblem> problem = std::nullopt) {
  lending::LendingView v;
  v.decision = d;
  v.count = count;
  v.planProblem = std::move(problem);
  // The zone supplies the "UTC+8" in the sentences and decides where a day ends: kDay0 + 16 h is
  // midnight there, though only 16:00 UTC.
  v.zone = *lending::Zone::named("Asia/Shanghai");
  v.nowMs = kDay0 + kHour;  // 09:00 Beijing
  return v;
}

TEST(RelayVoice, AListenerThatDidNotStartInEachLanguage) {
  using K = ListenFailure::Kind;
  struct Row {
    ListenFailure failure;
    const char *en, *zh;
  };
  // The rows cover a known errno, which gets words in the run's language; one without such words,
  // where the system's text and its number appear; and a failure with no errno, where the text
  // stands alone. EPROTO is 71 on Linux.
  const Row rows[] = {
      {{K::CannotListen, "127.0.0.1:8780", "Address already in use", EADDRINUSE},
       "cannot listen on 127.0.0.1:8780: the address is already in use", "无法监听 127.0.0.1:8780：地址已被占用"},
      {{K::CannotListen, "[::1]:8780", "Protocol error", EPROTO},
       "cannot listen on [::1]:8780: Protocol error (error 71)", "无法监听 [::1]:8780：系统错误 71（Protocol error）"},
      {{K::CannotListen, "127.0.0.1:8780", "no errno here"},
       "cannot listen on 127.0.0.1:8780: no errno here", "无法监听 127.0.0.1:8780：no errno here"},
      {{K::BadAddress, "127.0.0.1.5", "Invalid argument"}, "bad address 127.0.0.1.5: Invalid argument",
       "地址 127.0.0.1.5 无效：Invalid argument"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(listenFailureText(Lang::En, r.failure), r.en);
    EXPECT_EQ(listenFailureText(Lang::Zh, r.failure), r.zh);
  }
}

TEST(RelayVoice, PauseWordsInEachLanguage) {
  using lending::Decision;
  using lending::Reason;
  // Only the English is spelled out here; the Chinese is compared with the page's own function in
  // the loop below.
  struct Row {
    lending::LendingView view;
    const char* en;
  };
  // After the reason come two optional times: when the cause ends, and when lending resumes. They
  // differ in the second quota row, where the cool-down ends at 09:30 but lending waits until
  // 22:00, so both are said. With no resume time, as in the second cap row, the sentence names
  // none. Now is 09:00, so kDay0 + 14 h reads as 22:00 and kDay0 + 24 h as tomorrow 08:00.
  const Row rows[] = {
      {pausedBy(Decision{false, Reason::Hours, kDay0 + 14 * kHour, kDay0 + 14 * kHour}),
       "Paused: outside the lending hours, resumes 22:00 UTC+8"},
      {pausedBy(Decision{false, Reason::Hours, kDay0 + 24 * kHour, kDay0 + 24 * kHour}),
       "Paused: outside the lending hours, resumes tomorrow 08:00 UTC+8"},
      {pausedBy(Decision{false, Reason::Hours, std::nullopt, std::nullopt}), "Paused: outside the lending hours"},
      {pausedBy(Decision{false, Reason::Cap, kDay0 + 16 * kHour, kDay0 + 16 * kHour}, {0, 0, 360458, 1200, 3}),
       "Paused: 360,458 tokens lent today (1,200 of them estimated) reach the daily cap, resumes tomorrow 00:00 "
       "UTC+8"},
      {pausedBy(Decision{false, Reason::Cap, kDay0 + 16 * kHour, std::nullopt}, {0, 0, 50, 0, 0}),
       "Paused: 50 tokens lent today reach the daily cap"},
      {pausedBy(Decision{false, Reason::Quota, kDay0 + kHour + 30 * kMin, kDay0 + kHour + 30 * kMin}),
       "Paused: the provider refused the key again and again (quota or rate); cooling down, resumes at 09:30 UTC+8"},
      // The cool-down ends outside the lending hours: when it ends, then when lending resumes.
      {pausedBy(Decision{false, Reason::Quota, kDay0 + kHour + 30 * kMin, kDay0 + 14 * kHour}),
       "Paused: the provider refused the key again and again (quota or rate); cooling down until 09:30 UTC+8, "
       "resumes 22:00 UTC+8"},
      {pausedBy(Decision{false, Reason::PlanBroken, std::nullopt, std::nullopt}, {},
                lending::PlanProblem{lending::PlanFault::NotObject, {}, "", "", "/h/plan.json"}),
       "Paused: the lending plan does not read (/h/plan.json: not a JSON object); lending resumes once it is fixed"},
      {pausedBy(Decision{false, Reason::ManualPause, std::nullopt, std::nullopt}), "Paused by the seller"},
      {pausedBy(Decision{}), ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(pauseText(Lang::En, r.view), r.en);
    // In Chinese the relay says what the page says, word for word.
    const auto& v = r.view;
    EXPECT_EQ(pauseText(Lang::Zh, v), lending::pauseDetail(v.decision, v.count, v.planError(), v.zone, v.nowMs))
        << r.en;
    // The dashboard's relay says the same, with the reason's word.
    const auto said = pauseOf(Lang::En, v);
    EXPECT_EQ(said.first, r.en);
    // The default Decision in the last row lends, so both its sentence and its reason word must be
    // empty.
    EXPECT_EQ(said.second, v.decision.lend ? "" : lending::reasonKey(v.decision.reason));
  }
  // The loop only shows that two functions agree in Chinese; this pins one actual sentence, so a
  // change made to both is still noticed.
  EXPECT_EQ(pauseText(Lang::Zh, rows[1].view), "已暂停：不在出租时段，明天 08:00 UTC+8 恢复");
}

TEST(RelayVoice, StatusLinesInEachLanguage) {
  agent::Status online;
  online.Online = true;
  online.Detail = "在线";
  agent::Status offline;
  offline.Detail = "dial: tcp: connection refused\n\x1b[31mfake";
  // The newline and the escape byte each become "?" in the line, so text from the network can
  // neither break the line nor colour a terminal. The printable "[31m" stays. The sentence is
  // built from Why, so the "dial:" of Detail does not appear.
  offline.Why = {tunnel::EndStep::Dial, tunnel::Cause::Other, "tcp: connection refused\n\x1b[31mfake", 0, 0, ""};
  // Offline with no reason given, as a default status is: the line is then the bare word, with no
  // colon or brackets.
  agent::Status quiet;
  struct Row {
    agent::Status status;
    std::string pause;
    const char *en, *zh;
  };
  // A pause text, when there is one, replaces the status wording and passes through unchanged,
  // which is why the last row expects English in both languages.
  const Row rows[] = {
      {online, "", "Online", "在线"},
      {offline, "", "Offline: cannot reach the platform (tcp: connection refused??[31mfake)",
       "离线：连不上平台（tcp: connection refused??[31mfake）"},
      {quiet, "", "Offline", "离线"},
      {quiet, "Paused: outside the lending hours", "Paused: outside the lending hours",
       "Paused: outside the lending hours"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(statusLine(Lang::En, r.status, r.pause), r.en);
    EXPECT_EQ(statusLine(Lang::Zh, r.status, r.pause), r.zh);
  }
}

// A run of statuses: a line whenever what is said changes, an event when
// lending pauses, pauses for another reason, or resumes.
TEST(RelayVoice, LinesAndEventsFollowTheChanges) {
  for (Lang lang : {Lang::En, Lang::Zh}) {
    std::vector<std::string> lines;
    std::vector<PauseEvent> events;
    // Both callbacks append to vectors declared before `voice`, so the vectors outlive it.
    RelayVoice voice(lang, [&](const std::string& l) { lines.push_back(l); },
                     [&](PauseEvent e) { events.push_back(std::move(e)); });
    agent::Status online;
    online.Online = true;
    agent::Status down;
    down.Detail = "connection closed";
    // The step selects the words for the offline line; the English in Detail must not appear in
    // it, as the expected lines below show.
    down.Why.step = tunnel::EndStep::Closed;
    const std::string hours = text(Msg::PauseHours, lang), cap = text(Msg::PauseCap, lang);

    voice.said(online, "", "");
    voice.said(online, "", "");  // said already
    voice.said(down, hours, "hours");
    voice.said(down, hours, "hours");
    voice.said(down, cap, "cap");  // another reason: another pause
    // The notice comes while the last status is still offline, so the resume is said before the
    // relay is back online.
    voice.resumed();
    voice.resumed();  // resumed already
    // Still offline but with no pause: this is an ordinary connection loss, which makes a line and
    // no event.
    voice.said(down, "", "");
    voice.said(online, "", "");

    // Nine calls give six lines: the repeated online, the repeated hours pause and the second
    // resume are silent.
    const std::vector<std::string> wantLines = {text(Msg::RelayOnline, lang), hours, cap,
                                                text(Msg::RelayResumed, lang),
                                                say(lang, Msg::RelayOfflineWhy, {text(Msg::OfflineClosed, lang)}),
                                                text(Msg::RelayOnline, lang)};
    EXPECT_EQ(lines, wantLines);
    // Two pauses and one resume. Moving from hours to cap passes on a second pause with no resume
    // between, so a receiver must not expect the two kinds to alternate.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[0].paused);
    EXPECT_EQ(events[0].reason, "hours");
    EXPECT_EQ(events[0].detail, hours);
    EXPECT_EQ(events[1].reason, "cap");
    EXPECT_FALSE(events[2].paused);
    EXPECT_EQ(events[2].reason, "");
    EXPECT_EQ(events[2].detail, text(Msg::RelayResumed, lang));
  }
}

// A resume seen only in the statuses (the seller's, with no notice) is an
// event too.
TEST(RelayVoice, AResumeSeenInTheStatusesIsPassedOn) {
  std::vector<PauseEvent> events;
  RelayVoice voice(Lang::En, [](const std::string&) {}, [&](PauseEvent e) { events.push_back(std::move(e)); });
  agent::Status down, online;
  online.Online = true;
  voice.said(down, "Paused by the seller", "manual");
  // No resumed() call comes first, so the change from a paused status to one without a pause has
  // to produce the event by itself.
  voice.said(online, "", "");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].reason, "manual");
  EXPECT_FALSE(events[1].paused);
}

}  // namespace
}  // namespace orvane::headless
