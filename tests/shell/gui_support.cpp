#include "gui_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvane::testing {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TempHome::TempHome() {
  char tmpl[] = "/tmp/orvane-gui-home-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempHome::~TempHome() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempHome::writeConfig(const std::string& server, const std::string& token, const std::string& key,
                           const std::string& username) const {
  std::filesystem::create_directories(path_ + "/.tandemix");
  std::ofstream f(path_ + "/.tandemix/desktop.json");
  f << "{\n  \"server\": \"" << server << "\",\n  \"agent_token\": \"" << token << "\",\n  \"official_key\": \"" << key
    << "\",\n  \"username\": \"" << username << "\"\n}";
}

AppProcess::AppProcess(const std::string& executable, const std::vector<std::string>& args, const std::string& home,
                       bool withDisplay) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 2);
    setenv("HOME", home.c_str(), 1);
    // Keep a desktop's own settings out of the run.
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    if (!withDisplay) {
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
    }
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(fds[1]);
  errFd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    ssize_t n;
    while ((n = read(errFd_, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      log_.append(buf, static_cast<size_t>(n));
    }
  });
}

AppProcess::~AppProcess() {
  if (running()) {
    kill(pid_, SIGTERM);
    if (waitExit(20s) == -1 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      exited_ = true;
    }
  }
  // The web processes hold the pipe until they notice their parent is gone.
  if (reader_.joinable()) reader_.join();
  close(errFd_);
}

bool AppProcess::running() {
  if (exited_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = st;
    return false;
  }
  return true;
}

int AppProcess::waitExit(std::chrono::milliseconds limit) {
  waitUntil([this] { return !running(); }, limit);
  if (!exited_) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string AppProcess::log() {
  std::lock_guard lock(mu_);
  return log_;
}

bool AppProcess::waitLog(const std::string& needle, std::chrono::milliseconds limit) {
  return waitUntil([&] { return log().find(needle) != std::string::npos; }, limit);
}

StalledServer::StalledServer() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 128) != 0)
    throw std::runtime_error("cannot listen");
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  origin_ = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  thread_ = std::thread([this] {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      held_.push_back(c);
    }
  });
}

StalledServer::~StalledServer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  thread_.join();
  for (int c : held_) close(c);
  close(fd_);
}

int StalledServer::accepted() {
  std::lock_guard lock(mu_);
  return static_cast<int>(held_.size());
}

namespace {

std::vector<unsigned long> parseIds(const std::string& text) {
  std::vector<unsigned long> ids;
  std::istringstream in(text);
  unsigned long id;
  while (in >> id) ids.push_back(id);
  return ids;
}

}  // namespace

std::vector<unsigned long> visibleWindowsOf(pid_t pid) {
  return parseIds(run("xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name '算力共享' 2>/dev/null"));
}

std::vector<unsigned long> windowsOf(pid_t pid) {
  return parseIds(run("xdotool search --all --pid " + std::to_string(pid) + " --name '算力共享' 2>/dev/null"));
}

std::string xprop(unsigned long window, const std::string& property) {
  return run("xprop -id " + std::to_string(window) + " " + property + " 2>&1");
}

std::string windowGeometry(unsigned long window) {
  std::string out = run("xdotool getwindowgeometry " + std::to_string(window) + " 2>&1");
  auto at = out.find("Geometry: ");
  if (at == std::string::npos) return out;
  auto end = out.find('\n', at);
  return out.substr(at + 10, end - at - 10);
}

void requestClose(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) throw std::runtime_error("no X display");
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
}

bool screenshot(const std::string& file) {
  int status = 0;
  run("import -window root '" + file + "' 2>&1", &status);
  return status == 0;
}

}  // namespace orvane::testing
