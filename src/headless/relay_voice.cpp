#include "headless/relay_voice.h"

#include <nlohmann/json.hpp>

#include "headless/cli_text.h"
#include "headless/safe_text.h"

namespace orvane::headless {
namespace {

Msg phraseMsg(lending::Phrase p) {
  using P = lending::Phrase;
  switch (p) {
    case P::ManualPause: return Msg::PauseManual;
    case P::PlanBroken: return Msg::PausePlanBroken;
    case P::QuotaUntil: return Msg::PauseQuotaUntil;
    case P::QuotaUntilResumes: return Msg::PauseQuotaUntilResumes;
    case P::Cap: return Msg::PauseCap;
    case P::CapEstimated: return Msg::PauseCapEstimated;
    case P::Hours: return Msg::PauseHours;
    case P::Resumes: return Msg::PauseResumes;
    case P::Tomorrow: return Msg::PauseTomorrow;
  }
  return Msg::PauseManual;
}

// A line is one line, whatever the agent's words hold: a line break is a
// control, and becomes "?".
std::string oneLine(const std::string& text) { return terminalText(text); }

}  // namespace

lending::Words lendingWords(Lang lang) {
  return [lang](lending::Phrase p, std::initializer_list<std::string> values) {
    return say(lang, phraseMsg(p), values);
  };
}

std::string pauseText(Lang lang, const lending::LendingView& v) {
  if (v.decision.lend) return "";
  return lending::pauseDetail(v.decision, v.count, v.planError, v.zone, v.nowMs, lendingWords(lang));
}

std::pair<std::string, std::string> pauseFromPlanJson(Lang lang, const std::string& planJson) {
  const auto plan = nlohmann::json::parse(planJson, nullptr, false);
  if (!plan.is_object() || !plan.contains("state") || !plan["state"].is_object()) return {};
  const auto& state = plan["state"];
  if (state.value("lend", true)) return {};
  lending::LendingView v;
  const std::string reason = state.value("reason", "");
  v.decision.lend = false;
  v.decision.reason = lending::Reason::ManualPause;
  for (auto r : {lending::Reason::PlanBroken, lending::Reason::Quota, lending::Reason::Cap, lending::Reason::Hours}) {
    if (reason == lending::reasonKey(r)) v.decision.reason = r;
  }
  if (auto at = state.find("until_ms"); at != state.end() && at->is_number_integer()) {
    v.decision.untilMs = v.decision.lendsAtMs = at->get<std::int64_t>();
  }
  v.planError = plan.value("error", "");
  if (auto z = lending::Zone::named(plan.value("zone_in_force", ""))) v.zone = *z;
  else v.zone = lending::Zone::machine();
  if (plan.contains("today") && plan["today"].is_object()) {
    v.count.tokens = plan["today"].value("tokens", std::int64_t{0});
    v.count.estimated = plan["today"].value("estimated", std::int64_t{0});
  }
  v.nowMs = plan.value("now_ms", std::int64_t{0});
  return {pauseText(lang, v), reason};
}

std::string statusLine(Lang lang, const agent::Status& s, const std::string& pause) {
  if (s.Online) return text(Msg::RelayOnline, lang);
  if (!pause.empty()) return oneLine(pause);
  if (s.Detail.empty()) return text(Msg::RelayOffline, lang);
  return say(lang, Msg::RelayOfflineWhy, {oneLine(s.Detail)});
}

void RelayVoice::said(const agent::Status& s, const std::string& pause, const std::string& reason) {
  const std::string line = statusLine(lang_, s, pause);
  std::lock_guard<std::mutex> lock(mu_);
  const bool paused = !pause.empty();
  if (paused && reason != reason_ && event_) event_({true, reason, line});
  if (!paused && !reason_.empty() && event_) event_({false, "", text(Msg::RelayResumed, lang_)});
  reason_ = paused ? reason : "";
  if (line == line_) return;
  line_ = line;
  print_(line);
}

void RelayVoice::resumed() {
  std::lock_guard<std::mutex> lock(mu_);
  if (reason_.empty()) return;
  reason_.clear();
  line_ = text(Msg::RelayResumed, lang_);
  if (event_) event_({false, "", line_});
  print_(line_);
}

}  // namespace orvane::headless
