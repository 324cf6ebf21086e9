// Helpers for driving the desktop program under Xvfb: the process with its
// stderr, the X tools (xdotool, xprop, ImageMagick) and a temporary home.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes; true when it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s);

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

  pid_t pid() const { return pid_; }
  // Waits for the process to end; returns its exit status, or -1 on time-out
  // or when it was killed by a signal.
  int waitExit(std::chrono::milliseconds limit = 60s);
  bool running();
  std::string log();
  bool waitLog(const std::string& needle, std::chrono::milliseconds limit = 60s);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  int errFd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string log_;
};

// A loopback server that accepts connections and never reads or answers.
class StalledServer {
 public:
  StalledServer();
  ~StalledServer();
  StalledServer(const StalledServer&) = delete;
  StalledServer& operator=(const StalledServer&) = delete;
  std::string origin() const { return origin_; }
  int accepted();

 private:
  int fd_ = -1;
  std::string origin_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
  bool stop_ = false;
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
