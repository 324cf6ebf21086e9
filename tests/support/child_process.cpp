#include "child_process.h"
#include "wait_scale.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The child's environment, made before fork: after it, in a process with
// other threads, only async-signal-safe calls are sound (no setenv).
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& set,
                                         const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool dropped = false;
    for (const auto& [name, value] : set)
      if (entry.compare(0, name.size() + 1, name + "=") == 0) dropped = true;
    for (const auto& name : unset)
      if (entry.compare(0, name.size() + 1, name + "=") == 0) dropped = true;
    if (!dropped) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

const char* testEmulator() { return ORVANE_TEST_EMULATOR; }

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions opts) {
  // A cross build's own programs run under its emulator; the others (the
  // simulator's Python, system tools) are the host's.
  const std::string emulator = ORVANE_TEST_EMULATOR, ours = ORVANE_TEST_BINARY_DIR "/";
  if (!emulator.empty() && !argv.empty() && argv[0].rfind(ours, 0) == 0) argv.insert(argv.begin(), emulator);
  auto envStrings = environmentWith(opts.env, opts.unset);
  auto args = pointers(argv);
  auto envp = pointers(envStrings);
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || (opts.captureStderr && pipe2(err, O_CLOEXEC) != 0) ||
      pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  int in = opts.stdinFd >= 0 ? opts.stdinFd : open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid_ == 0) {
    if (opts.newSession) setsid();
    // No orphan when the test process dies, even between fork and here.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // A mask or an ignored signal would survive exec: the program starts as
    // it would from a shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    dup2(in, 0);
    dup2(out[1], 1);
    if (err[1] >= 0) dup2(err[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (opts.stdinFd < 0 && in >= 0) close(in);
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  out_ = out[0];
  err_ = err[0];
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  reader_ = std::thread([this] { read(); });
}

ChildProcess::~ChildProcess() {
  {
    std::unique_lock lock(mu_);
    if (!exited_) ::kill(pid_, SIGKILL);
    changed_.wait(lock, [&] { return exited_; });
  }
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  reader_.join();
  for (int fd : {out_, err_, pidfd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void ChildProcess::read() {
  int fds[2] = {out_, err_};
  bool reaped = false;
  for (;;) {
    pollfd p[4] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {reaped ? -1 : pidfd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Without a pidfd (an old kernel) the end is noticed by asking.
    int n = poll(p, 4, pidfd_ < 0 && !reaped ? 20 : -1);
    if (n < 0 && errno != EINTR) return;
    if (p[3].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (got > 0) {
        (i == 0 ? outText_ : errText_).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i] = -1;  // end of output (closed in the destructor)
      }
      ++generation_;
      changed_.notify_all();
    }
    if (!reaped && (p[2].revents || pidfd_ < 0)) {
      int status = 0;
      if (waitpid(pid_, &status, pidfd_ < 0 ? WNOHANG : 0) == pid_) {
        reaped = true;
        std::lock_guard lock(mu_);
        exited_ = true;
        status_ = exitStatus(status);
        ++generation_;
        changed_.notify_all();
      }
    }
    if (reaped && fds[0] < 0 && fds[1] < 0) {
      {
        std::lock_guard lock(mu_);
        drained_ = true;
        ++generation_;
        changed_.notify_all();
      }
      // Stays until the destructor wakes it, so that it is joined in one place.
      pollfd w{wake_[0], POLLIN, 0};
      while (poll(&w, 1, -1) < 0 && errno == EINTR) {
      }
      return;
    }
  }
}

void ChildProcess::signal(int sig) {
  std::lock_guard lock(mu_);
  if (!exited_) ::kill(pid_, sig);  // never a reused pid
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mu_);
  return outText_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mu_);
  return errText_;
}

bool ChildProcess::exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

bool ChildProcess::waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + scaledLimit(limit);
  for (;;) {
    unsigned seen;
    {
      std::lock_guard lock(mu_);
      seen = generation_;
    }
    if (cond()) return true;  // without the lock: `cond` may read the output
    if (Clock::now() > deadline) return false;
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)),
                        [&] { return generation_ != seen; });
  }
}

bool ChildProcess::waitOut(const std::string& part, std::chrono::milliseconds limit) {
  return waitFor([&] { return out().find(part) != std::string::npos; }, limit);
}

bool ChildProcess::waitErr(const std::string& part, std::chrono::milliseconds limit) {
  return waitFor([&] { return err().find(part) != std::string::npos; }, limit);
}

int ChildProcess::waitExit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, scaledLimit(limit), [&] { return exited_; })) return -1;
  // Whatever it wrote last; bounded, as a process it started may hold the pipes.
  changed_.wait_for(lock, std::chrono::seconds(2), [&] { return drained_; });
  return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  int status = waitExit(grace);
  if (status >= 0) return status;
  signal(SIGKILL);
  return waitExit();
}

}  // namespace orvane::testing
