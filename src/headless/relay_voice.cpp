/*
 * Turns agent statuses and lending decisions into sentences from the message table and passes them
 * on when they change. A lending view yields the pause text and reason word; these go with the
 * status to the voice, which compares them with the last line and reason it keeps under one mutex.
 * The line decides what is printed, the reason which events fire.
 */
#include "headless/relay_voice.h"

#include "headless/cli_text.h"
#include "headless/lower_words.h"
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
  const std::string planError = v.planProblem ? lending::sayProblem(*v.planProblem, planWords(lang)) : "";
  return lending::pauseDetail(v.decision, v.count, planError, v.zone, v.nowMs, lendingWords(lang));
}

std::pair<std::string, std::string> pauseOf(Lang lang, const lending::LendingView& v) {
  if (v.decision.lend) return {};
  return {pauseText(lang, v), lending::reasonKey(v.decision.reason)};
}

std::string statusLine(Lang lang, const agent::Status& s, const std::string& pause, std::uint64_t dropped) {
  std::string line;
  // Online wins over a pause text, so a paused relay whose agent is still connected reads as
  // online.
  if (s.Online) line = text(Msg::RelayOnline, lang);
  else if (!pause.empty()) line = oneLine(pause);
  else if (s.Why.step == tunnel::EndStep::None) line = text(Msg::RelayOffline, lang);
  else line = say(lang, Msg::RelayOfflineWhy, {oneLine(offlineText(lang, s.Why))});
  if (dropped > 0) line += say(lang, Msg::RelayDropped, {countText(static_cast<std::int64_t>(dropped), lang)});
  return line;
}

void RelayVoice::said(const agent::Status& s, const std::string& pause, const std::string& reason,
                      std::uint64_t dropped) {
  const std::string line = statusLine(lang_, s, pause, dropped);
  std::lock_guard<std::mutex> lock(mu_);
  const bool paused = !pause.empty();
  // Compares reason words, not texts: going from "hours" to "cap" fires an event, while a new text
  // under the same reason only prints. The lock is held here, so neither callback may call back
  // into this object.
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
  // With the reason cleared, the next unpaused status fires no second resume event, and a repeated
  // call returns above.
  reason_.clear();
  line_ = text(Msg::RelayResumed, lang_);
  if (event_) event_({false, "", line_});
  print_(line_);
}

std::string listenFailureText(Lang lang, const ListenFailure& f) {
  const Msg m = f.kind == ListenFailure::Kind::BadAddress ? Msg::ListenBadAddress : Msg::ListenCannot;
  // An err of 0 means there is no system error to word, so the cause is shown as it stands.
  return say(lang, m, {f.address, f.err != 0 ? systemText(lang, f.cause, f.err) : f.cause});
}

}  // namespace orvane::headless
