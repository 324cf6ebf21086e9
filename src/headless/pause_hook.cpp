/*
 * Runs an external program for each pause event from one thread of its own, so callers merely
 * queue. fire() claims a slot in busy_, appends to pending_ and writes to the eventfd; loop()
 * wakes from poll, takes the whole queue, spawns the accepted events and reaps what has ended. A
 * slot is given back when a spawn fails or a child is reaped. The children live on loop()'s stack
 * and need no lock, while pending_, busy_ and stopping_ are shared under mu_.
 */
#include "headless/pause_hook.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "headless/cli_text.h"

extern char** environ;

namespace orvane::headless {
namespace {

// What a hook inherits of the relay's environment: enough to run a program
// and speak the seller's language, nothing that could carry a secret.
bool passedOn(std::string_view entry) {
  static constexpr std::string_view kNames[] = {"PATH", "HOME", "USER", "LOGNAME", "TZ",
                                                "TMPDIR", "XDG_RUNTIME_DIR", "LANG", "LANGUAGE"};
  // Without a "=" the whole entry is the name. "LC_ALL=C" passes by its prefix; "PATHS=x" does
  // not, as other names must match in full.
  const std::string_view name = entry.substr(0, entry.find('='));
  if (name.rfind("LC_", 0) == 0) return true;
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Sets `why` when it returns false. The type is checked before access(), since X_OK also succeeds
// on a directory that may be searched.
bool executableFile(const std::string& path, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

// A negative result is tolerated: loop() then looks at that child on a timer instead of polling a
// descriptor.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// 30000 ms reads "30", 1500 ms reads "1.5".
std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms) / 1000);
  return buf;
}

const char* eventWord(const PauseEvent& e) { return e.paused ? "paused" : "resumed"; }

}  // namespace

struct PauseHook::Child {
  // Also the id of the process group, because spawn() makes the child the leader of a new one.
  pid_t pid = -1;
  int pidfd = -1;  // readable once the program has ended
  std::chrono::steady_clock::time_point deadline;
  std::string event;
  bool killed = false;
};

// For the path "/a::/b" and the program "p" this tries /a/p, ./p and /b/p, and the first
// executable file wins. A null path acts like an empty one: the working directory alone.
Result<std::string> findProgram(const std::string& program, const char* path, Lang lang) {
  std::string why;
  if (program.find('/') != std::string::npos) {
    if (executableFile(program, why)) return program;
    return fail(say(lang, Msg::HookNotFound, {program, why}));
  }
  std::string_view dirs = path ? path : "";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (executableFile(candidate, why)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(say(lang, Msg::HookNotOnPath, {program}));
}

Result<std::unique_ptr<PauseHook>> PauseHook::start(PauseHookOptions opts) {
  auto path = findProgram(opts.program, std::getenv("PATH"), opts.lang);
  if (!path) return fail(path.error());
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  // The path is resolved once here; later events run that same file without searching again.
  std::unique_ptr<PauseHook> hook(new PauseHook(std::move(opts), std::move(*path), wake));
  // The hook's thread takes no signal: the relay's stop signals are for the
  // main thread's sigwait, whenever this starts. Its mask is set from birth.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  // The raw pointer stays good: the object does not move with its unique_ptr, and the destructor
  // joins the thread before the members go.
  hook->thread_ = std::thread([h = hook.get()] { h->loop(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return hook;
}

PauseHook::PauseHook(PauseHookOptions opts, std::string path, int wakeFd)
    : opts_(std::move(opts)), path_(std::move(path)), wakeFd_(wakeFd) {}

PauseHook::~PauseHook() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The join comes before the close, or the loop could poll a descriptor number already reused for
  // something else.
  if (thread_.joinable()) thread_.join();
  ::close(wakeFd_);
}

void PauseHook::fire(PauseEvent e) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    // Counted here, so the limit holds for events not yet started too; the
    // line that says so is the hook thread's (stderr may be slow).
    const bool dropped = busy_ >= opts_.maxRunning;
    // With maxRunning 2 and two events pending or running, a third is queued as dropped and busy_
    // stays 2.
    if (!dropped) ++busy_;
    pending_.push_back({std::move(e), dropped});
  }
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void PauseHook::tell(const std::string& line) const {
  if (opts_.log) opts_.log(line);
}

std::vector<std::string> PauseHook::environment(const PauseEvent& e) const {
  std::vector<std::string> env;
  for (char** v = environ; v && *v; ++v) {
    if (passedOn(*v)) env.emplace_back(*v);
  }
  // None of these can clash with an inherited entry, as passedOn() lets no ORVANE_ name through.
  env.push_back(std::string("ORVANE_EVENT=") + eventWord(e));
  env.push_back("ORVANE_REASON=" + e.reason);
  env.push_back("ORVANE_DETAIL=" + e.detail);
  env.push_back("ORVANE_CONFIG=" + opts_.configPath);
  return env;
}

void PauseHook::spawn(const PauseEvent& e, std::vector<Child>& children) {
  // The program sees its name as typed in argv[0], while path_ says which file is run.
  std::vector<std::string> argv{opts_.program};
  argv.insert(argv.end(), opts_.args.begin(), opts_.args.end());
  const std::vector<std::string> env = environment(e);
  // These point into the strings of argv and env, so neither vector may change or go away before
  // posix_spawn returns.
  std::vector<char*> argp, envp;
  for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // The actions run in the order added: stdin from /dev/null, stdout onto stderr, then everything
  // from descriptor 3 up is closed.
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, STDERR_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The relay blocks its stop signals for sigwait and may ignore SIGPIPE:
  // the program starts with neither. Its own process group, so a limit
  // kills whatever it started too.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // The error comes back as the result, not through errno.
  const int err = posix_spawn(&pid, path_.c_str(), &files, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (err != 0) {
    tell(say(opts_.lang, Msg::HookCannotStart, {opts_.program, std::strerror(err)}));
    std::lock_guard<std::mutex> lock(mu_);
    // No child exists for reap() to count down, so the slot taken in fire() is returned here.
    --busy_;
    return;
  }
  children.push_back({pid, openPidfd(pid), std::chrono::steady_clock::now() + opts_.runLimit, eventWord(e)});
}

// Reaps the programs that ended and kills those past their limit (all of
// them when `ending`).
void PauseHook::reap(std::vector<Child>& children, bool ending) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = children.begin(); it != children.end();) {
    Child& c = *it;
    // `killed` keeps the kill and its message to one time per child. The kill precedes waitpid, so
    // the pid still belongs to the unreaped child and cannot have been reused.
    if (!c.killed && (ending || now >= c.deadline)) {
      ::kill(-c.pid, SIGKILL);
      c.killed = true;
      tell(say(opts_.lang, ending ? Msg::HookStopped : Msg::HookKilled,
               {opts_.program, c.event, seconds(opts_.runLimit)}));
    }
    int status = 0;
    // After SIGKILL the wait may block, as the end is near; otherwise WNOHANG returns 0 for a
    // running child and it stays in the list.
    const pid_t done = ::waitpid(c.pid, &status, c.killed ? 0 : WNOHANG);
    if (done != c.pid) {
      ++it;
      continue;
    }
    // A status of 0 is passed over in silence, and so is the end of a child killed above, which
    // has been told already.
    if (!c.killed && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      tell(say(opts_.lang, Msg::HookExited, {opts_.program, c.event, std::to_string(WEXITSTATUS(status))}));
    } else if (!c.killed && WIFSIGNALED(status)) {
      tell(say(opts_.lang, Msg::HookSignalled, {opts_.program, c.event, std::to_string(WTERMSIG(status))}));
    }
    if (c.pidfd >= 0) ::close(c.pidfd);
    it = children.erase(it);
    std::lock_guard<std::mutex> lock(mu_);
    --busy_;
  }
}

void PauseHook::loop() {
  std::vector<Child> children;
  for (;;) {
    std::vector<Queued> events;
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mu_);
      events.swap(pending_);
      stopping = stopping_;
    }
    // Events taken in the same turn as the stop are not started.
    if (stopping) break;
    for (const auto& [e, dropped] : events) {
      if (dropped) {
        std::size_t running;
        {
          std::lock_guard<std::mutex> lock(mu_);
          running = busy_;
        }
        tell(say(opts_.lang, Msg::HookBusy, {opts_.program, std::to_string(running), eventWord(e)}));
        continue;
      }
      spawn(e, children);
    }
    reap(children, false);

    // Waits for a program to end, an event, a stop, or the nearest limit;
    // one whose pidfd could not be had is looked at every 200 ms.
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    // Without children this stays -1 and poll sleeps until the eventfd is written.
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const Child& c : children) {
      if (c.pidfd >= 0) fds.push_back({c.pidfd, POLLIN, 0});
      // The cast cuts off fractions: 0.4 ms left would become 0 and spin. Adding 1 makes poll wake
      // just after the deadline, not before it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
      if (c.pidfd < 0) left = std::min<long long>(left, 200);
      left = std::max<long long>(left, 0);
      timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
    }
    if (::poll(fds.data(), fds.size(), timeout) > 0 && (fds[0].revents & POLLIN)) {
      // Reading sets the counter back to 0, so several fire() calls can share one wake-up; the
      // next turn takes all their events at once.
      std::uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
  }
  reap(children, true);
}

}  // namespace orvane::headless
