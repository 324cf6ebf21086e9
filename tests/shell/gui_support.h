// Helpers for driving the desktop program under Xvfb: the process with its
// stderr, the X tools (xdotool, xprop, ImageMagick) and a temporary home.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "loopback_listener.h"

namespace orvane::testing {

using namespace std::chrono_literals;

// `eventually` with the longer limit a desktop program under Xvfb needs.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  return eventually(done, limit);
}

// Runs a shell command; returns its standard output. `status` gets the exit status.
std::string run(const std::string& command, int* status = nullptr);

// A temporary home folder, removed with everything in it.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::string& path() const { return path_; }
  // Writes .tandemix/desktop.json with the four fields.
  void writeConfig(const std::string& server, const std::string& token, const std::string& key,
                   const std::string& username) const;

 private:
  std::string path_;
};

// The program started with HOME set to `home`; its stderr is collected.
class AppProcess {
 public:
  AppProcess(const std::string& executable, const std::vector<std::string>& args, const std::string& home,
             bool withDisplay = true);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  // Waits for the process to end; returns its exit status, or -1 on time-out
  // or when it was killed by a signal.
  int waitExit(std::chrono::milliseconds limit = 60s);
  bool running() const { return !child_.exited(); }
  std::string log() const { return child_.err(); }
  bool waitLog(const std::string& needle, std::chrono::milliseconds limit = 60s) { return child_.waitErr(needle, limit); }

 private:
  ChildProcess child_;
};

// A loopback server that accepts connections and never reads or answers.
class StalledServer {
 public:
  StalledServer();
  ~StalledServer();
  StalledServer(const StalledServer&) = delete;
  StalledServer& operator=(const StalledServer&) = delete;
  std::string origin() const { return listener_->origin(); }
  int accepted();

 private:
  std::mutex mu_;
  std::vector<int> held_;
  std::unique_ptr<LoopbackListener> listener_;
};

// X11: windows of a process, their properties, and the close request a
// window manager sends.
std::vector<unsigned long> visibleWindowsOf(pid_t pid);
std::vector<unsigned long> windowsOf(pid_t pid);
std::string xprop(unsigned long window, const std::string& property);
std::string windowGeometry(unsigned long window);  // "WxH"
void requestClose(unsigned long window);             // WM_DELETE_WINDOW
bool screenshot(const std::string& file);

}  // namespace orvane::testing
