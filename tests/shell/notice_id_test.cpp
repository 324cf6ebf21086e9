// The window's desktop notices by kind: the plan's pause and resume share one
// place, so a resume replaces the pause it ends; the notice that the window
// went on in the background keeps its own.
#include "shell/notice_id.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::shell {
namespace {

TEST(NoticeId, PauseAndResumeShareOneNoticeApartFromTheOthers) {
  using Kind = app::DesktopNotice::Kind;
  struct Case {
    Kind kind;
    std::string id;
  } cases[] = {{Kind::Pause, "lending"}, {Kind::Resume, "lending"}, {Kind::Other, "hidden"}};
  for (const auto& c : cases) EXPECT_EQ(noticeId(c.kind), c.id) << static_cast<int>(c.kind);
}

}  // namespace
}  // namespace orvane::shell
