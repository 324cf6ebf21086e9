// The shell of orvane-relay --ui: each status as the page's JSON line and as
// values, and the plan's resume known by the notice's kind, whatever it says.
#include "headless/headless_shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::headless {
namespace {

// Drives the shell directly, with no page or relay behind it: a notice goes in through notify()
// and a status through statusChanged(), and the registered callbacks record what comes out. The
// resume callback depends on the notice's kind, so a resume title under another kind must not fire
// it.
TEST(HeadlessShell, OnlyTheResumeKindIsTheResume) {
  using Kind = app::DesktopNotice::Kind;
  struct Case {
    app::DesktopNotice notice;
    bool resumed;
  } cases[] = {
      {{Kind::Resume, "Orvane 已恢复出租", "", ""}, true},
      {{Kind::Resume, "", "", ""}, true},
      {{Kind::Pause, "Orvane 已暂停出租", "", ""}, false},
      {{Kind::Other, "Orvane 已恢复出租", "", ""}, false},
  };
  for (const auto& c : cases) {
    int resumed = 0;
    // A new shell for each case keeps the counts apart; both constructor arguments are null, so
    // notify() has to work without them.
    HeadlessShell shell(nullptr, nullptr);
    shell.onResumed([&] { ++resumed; });
    shell.notify(c.notice);
    EXPECT_EQ(resumed, c.resumed ? 1 : 0) << c.notice.title << " " << static_cast<int>(c.notice.kind);
  }
}

TEST(HeadlessShell, EachStatusIsALineAndAState) {
  std::vector<std::string> lines;
  std::vector<bool> states;
  HeadlessShell shell([&](const std::string& line) { lines.push_back(line); }, nullptr);
  shell.onState([&](const agent::Status&, bool paused) { states.push_back(paused); });
  agent::Status online;
  online.Online = true;
  shell.statusChanged(online, false);
  EXPECT_FALSE(shell.paused());
  agent::Status paused;
  paused.Detail = "已暂停出租";
  shell.statusChanged(paused, true);
  EXPECT_TRUE(shell.paused());
  // Compared as whole strings, so the order of the keys and the unescaped Chinese text are part of
  // what the page receives.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"online":true,"detail":"","req_handled":0})",
                                             R"({"online":false,"detail":"已暂停出租","req_handled":0})"}));
  EXPECT_EQ(states, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace orvane::headless
