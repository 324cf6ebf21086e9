// A program a test starts: its stdout and stderr collected as they come, its
// end awaited with a bound, and never left running after the test process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::testing {

struct ChildOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set (or replaced) in the child's environment
  std::vector<std::string> unset;                         // removed from it
  int stdinFd = -1;          // the child's stdin; -1: /dev/null
  bool newSession = false;   // setsid(): its own session, no controlling terminal
  bool captureStderr = true; // false: stderr stays the test's own (a helper's diagnostics)

  ChildOptions& set(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  ChildOptions& input(int fd) {
    stdinFd = fd;
    return *this;
  }
  ChildOptions& ownSession() {
    newSession = true;
    return *this;
  }
  ChildOptions& stderrToTest() {
    captureStderr = false;
    return *this;
  }
};

// The emulator a cross build runs its own programs under (qemu-user); empty
// in a native build.
const char* testEmulator();

// Every method runs on the test's thread; one reader thread, owned and joined
// here, collects the output and notices the end. The child gets SIGKILL when
// the thread that started it ends, so start children from the test's thread.
class ChildProcess {
 public:
  // argv[0] is a path. Throws std::runtime_error when the process cannot start.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions opts = {});
  ~ChildProcess();  // SIGKILL when still running; always reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  std::string out() const;
  std::string err() const;
  bool exited() const;

  // Waits until `cond` holds, checked again whenever output arrives, the
  // child ends or 50 ms pass; false when `limit` passes first.
  bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool waitOut(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool waitErr(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The exit status (128 + signal when killed) once the child has ended and
  // its output is read; -1 when it has not ended within `limit`.
  int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGTERM, up to `grace` to end, then SIGKILL; answers the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  void read();  // the reader thread

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1, err_ = -1, wake_[2] = {-1, -1};
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string outText_, errText_;
  bool exited_ = false, drained_ = false, reaped_ = false;
  int status_ = -1;
  unsigned generation_ = 0;
};

}  // namespace orvane::testing
