/*
 * Turns a fault and its raw values into one readable message. pagePlanWords supplies the Chinese
 * phrases, and sayProblem builds the message with whichever phrases it is given, from the fault
 * outwards to the file.
 */
#include "lending/plan_words.h"

#include "common/fill_in.h"

namespace orvane::lending {
namespace {

const char* pagePhrase(PlanFault f) {
  using F = PlanFault;
  switch (f) {
    case F::NotObject: return "不是 JSON 对象";
    case F::NotList: return "\"{1}\" 不是列表";
    case F::NotText: return "\"{1}\" 不是文字";
    case F::NotSection: return "\"{1}\" 不是对象";
    case F::NotInteger: return "\"{1}\" 不是整数";
    case F::OutOfRange: return "\"{1}\" 应在 {2} 到 {3} 之间";
    case F::NotCount: return "\"{1}\" 不是不小于 0 的整数";
    case F::HoursNotText: return "\"hours\" 中有 {1}，应为 HH:MM-HH:MM";
    case F::HoursEntry: return "\"hours\" 中的 {1}：{2}";
    case F::WindowForm: return "出租时段格式应为 HH:MM-HH:MM，例如 22:00-08:00";
    case F::WindowRange: return "出租时段的时间应在 00:00 到 24:00 之间";
    case F::WindowSame: return "出租时段的开始与结束相同；全天出租请删除所有时段";
    case F::UnknownZone: return "未知的时区：{1}";
    case F::TooLarge: return "文件过大，不像出租计划";
    // The errno comes as {2}, but the page leaves it out.
    case F::System: return "{1}";
    case F::Busy: return "出租计划正被另一个程序修改，请稍后再试";
    case F::Stale: return kStalePlan;
  }
  return "";
}

}  // namespace

const PlanWords& pagePlanWords() {
  static const PlanWords words = [](PlanFault f, const std::vector<std::string>& values) {
    return fillIn(pagePhrase(f), values);
  };
  return words;
}

std::string sayProblem(const PlanProblem& p, const PlanWords& words) {
  std::string out = words(p.fault, p.values);
  // Inside out, since each step wraps the text so far: a bad window is first set into the
  // HoursEntry phrase beside its JSON text, and a fault in quota_guard gets "quota_guard: " before
  // the file's name goes in front.
  if (!p.entry.empty()) out = words(PlanFault::HoursEntry, {p.entry, out});
  if (!p.section.empty()) out = p.section + ": " + out;
  if (!p.file.empty()) out = p.file + ": " + out;
  return out;
}

}  // namespace orvane::lending
