// The desktop notices for the plan's own pauses and resumes: the seller may
// be away from the window when the relay stops lending by itself.
#pragma once

#include <string>

#include "app/shell_context.h"

namespace orvane::app {

// `reason` is the plan decision's ("hours", "cap", "quota"); `detail` its text.
DesktopNotice pauseNotice(const std::string& reason, const std::string& detail);
DesktopNotice resumeNotice();

}  // namespace orvane::app
