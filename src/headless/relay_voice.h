// The running relay's state as it says it to a person, in the run's
// language from the message table: a line on stderr at each change, the
// service manager's status (STATUS=), and the pause hook's events. The JSON
// status lines on stdout are for programs and keep the page's own words.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "agent/agent.h"
#include "headless/cli_language.h"
#include "headless/http_server.h"
#include "headless/pause_hook.h"
#include "lending/runner.h"
#include "lending/wording.h"

namespace orvane::headless {

// The lending phrases (lending/wording.h) from the message table.
lending::Words lendingWords(Lang lang);

// The paused state of `v` as the relay says it; empty while lending.
std::string pauseText(Lang lang, const lending::LendingView& v);

// The same with its reason word ("hours", "cap", …), for the face that reads
// the state from the controller. Nothing while lending.
std::pair<std::string, std::string> pauseOf(Lang lang, const lending::LendingView& v);

// Why the dashboard's or the metrics' server did not start.
std::string listenFailureText(Lang lang, const ListenFailure& f);

// The line for status `s`: "Online", `pause` when not empty (lending is
// paused), else "Offline" and why, each in `lang`; then the records the
// ledger has `dropped`, if any. Controls in the agent's words become "?".
std::string statusLine(Lang lang, const agent::Status& s, const std::string& pause, std::uint64_t dropped = 0);

class RelayVoice {
 public:
  // `print` writes one line (stderr, the service manager); `event` (may be
  // empty) passes a pause or a resume on (the pause hook's fire()).
  RelayVoice(Lang lang, std::function<void(const std::string&)> print, std::function<void(PauseEvent)> event)
      : lang_(lang), print_(std::move(print)), event_(std::move(event)) {}

  // Each status shown, with `pause` (its text, empty: lending) and the
  // pause's reason word. A line when what is said changes; a hook event when
  // lending pauses, pauses for another reason, or resumes. Any thread.
  void said(const agent::Status& s, const std::string& pause, const std::string& reason, std::uint64_t dropped = 0);
  // Lending resumed; the relay's next status says how it is. Any thread.
  void resumed();

 private:
  Lang lang_;
  std::function<void(const std::string&)> print_;
  std::function<void(PauseEvent)> event_;
  std::mutex mu_;
  std::string line_;    // the last line said
  std::string reason_;  // the pause's reason word; empty while lending
};

}  // namespace orvane::headless
