// Which notice a new desktop notice replaces: the desktop keeps one notice
// per id. A resume replaces the pause it ends; the plan's notices leave the
// one that says the window went on in the background.
#pragma once

#include "app/shell_context.h"

namespace orvane::shell {

inline const char* noticeId(app::DesktopNotice::Kind kind) {
  switch (kind) {
    case app::DesktopNotice::Kind::Pause:
    case app::DesktopNotice::Kind::Resume:
      return "lending";
    case app::DesktopNotice::Kind::Other:
      break;
  }
  return "hidden";
}

}  // namespace orvane::shell
