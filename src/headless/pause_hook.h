// The seller's own program, run each time lending pauses or resumes
// (--on-pause-command PROGRAM, --on-pause-arg ARG...): no shell, its
// arguments exactly as typed, the event in its environment only:
//   ORVANE_EVENT   paused | resumed
//   ORVANE_REASON  hours | cap | quota | plan_error | manual (empty when resumed)
//   ORVANE_DETAIL  the state as the relay says it, in the run's language
//   ORVANE_CONFIG  the configuration file in use
// Besides those it inherits only PATH, HOME, USER, LOGNAME, TZ, TMPDIR,
// XDG_RUNTIME_DIR and the locale's variables: never a key or a token (the
// relay keeps those in its configuration file, not in its environment), and
// no file descriptor but /dev/null as stdin and the relay's stderr as its
// stdout and stderr (stdout is the relay's status lines).
//
// Threads: fire() may be called from any thread and never waits; the hook's
// own thread, owned and joined here, starts each program (posix_spawn, in a
// process group of its own), reaps it, and kills the group of one that runs
// past its limit. At most `maxRunning` run at once; an event beyond that is
// dropped with a line on stderr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "headless/cli_language.h"

namespace orvane::headless {

struct PauseEvent {
  bool paused = true;
  std::string reason;  // the machine word; empty when resumed
  std::string detail;  // the run-language text
};

struct PauseHookOptions {
  std::string program;            // a path, or a name looked up on PATH
  std::vector<std::string> args;  // after the program's own name
  std::string configPath;         // for ORVANE_CONFIG
  std::chrono::milliseconds runLimit{30000};
  std::size_t maxRunning = 2;
  Lang lang = Lang::En;
  // One line for stderr (without the program's prefix); on the hook's thread.
  std::function<void(const std::string&)> log;
};

// `program` as it will run: a name without "/" searched in `path` (PATH's
// value; an empty entry is the working directory), a path as given. Fails,
// in `lang`, when it is not an executable regular file.
Result<std::string> findProgram(const std::string& program, const char* path, Lang lang);

class PauseHook {
 public:
  // Finds the program (a missing one is said now, not at the first pause)
  // and starts the hook's thread.
  static Result<std::unique_ptr<PauseHook>> start(PauseHookOptions opts);
  // Kills the groups of programs still running, reaps them, joins the thread.
  ~PauseHook();
  PauseHook(const PauseHook&) = delete;
  PauseHook& operator=(const PauseHook&) = delete;

  // Runs the program for `e` on the hook's thread. Any thread; never waits.
  void fire(PauseEvent e);

 private:
  struct Child;
  PauseHook(PauseHookOptions opts, std::string path, int wakeFd);
  void loop();
  void spawn(const PauseEvent& e, std::vector<Child>& children);
  void reap(std::vector<Child>& children, bool ending);
  std::vector<std::string> environment(const PauseEvent& e) const;
  void tell(const std::string& line) const;

  PauseHookOptions opts_;
  std::string path_;
  int wakeFd_ = -1;  // an eventfd: fire() and the destructor wake the thread

  struct Queued {
    PauseEvent event;
    bool dropped = false;  // beyond the limit: only said
  };
  std::mutex mu_;
  std::vector<Queued> pending_;  // under mu_
  std::size_t busy_ = 0;         // under mu_: pending and running
  bool stopping_ = false;        // under mu_
  std::thread thread_;
};

}  // namespace orvane::headless
