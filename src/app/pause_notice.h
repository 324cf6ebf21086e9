// The desktop notices for the plan's own pauses and resumes: the seller may
// be away from the window when the relay stops lending by itself.
#pragma once

#include <string>

#include "app/shell_context.h"

namespace orvane::app {

inline constexpr const char* kPauseNoticeTitle = "Orvane 已暂停出租";
inline constexpr const char* kResumeNoticeTitle = "Orvane 已恢复出租";

// `reason` is the plan decision's ("hours", "cap", "quota"); `detail` its text.
// Nothing is posted without a shell.
void postPauseNotice(ShellContext* ctx, const std::string& reason, const std::string& detail);
void postResumeNotice(ShellContext* ctx);

}  // namespace orvane::app
