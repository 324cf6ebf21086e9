/*
 * Maps a plan decision's reason key to the fixed texts of a desktop notice, which the caller then
 * posts.
 */
#include "app/pause_notice.h"

namespace orvane::app {
namespace {

const char* subtitleOf(const std::string& reason) {
  if (reason == "quota") return "服务商提示额度或频率受限";
  if (reason == "cap") return "今日 token 已达上限";
  if (reason == "hours") return "不在出租时段";
  if (reason == "plan_error") return "出租计划无法读取";
  // A key not listed above still gets a general text, so the subtitle is never empty.
  return "按出租计划自动暂停";
}

}  // namespace

DesktopNotice pauseNotice(const std::string& reason, const std::string& detail) {
  return {DesktopNotice::Kind::Pause, "Orvane 已暂停出租", subtitleOf(reason), detail};
}

DesktopNotice resumeNotice() {
  return {DesktopNotice::Kind::Resume, "Orvane 已恢复出租", "按出租计划自动恢复", "中继正在重新上线，继续出租"};
}

}  // namespace orvane::app
