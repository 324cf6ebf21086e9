/*
 * Starts the desktop program in a throwaway home and watches and drives its windows from outside.
 * A test fills the home with a configuration and launches the program with HOME and the XDG
 * folders pointing into it, then finds its windows by process id and passes those ids to the
 * property, geometry and close helpers. Most X queries go through command-line tools and parse
 * their text, while the close request speaks Xlib directly.
 */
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

// The output is drained to its end before pclose, so a command that prints a lot can't block on a
// full pipe. Only standard output is caught, which is why callers add 2>&1 when they want error
// text in the result.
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
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/orvane-gui-home-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempHome::~TempHome() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Values go into the JSON unescaped, so they must not contain quotes or backslashes.
void TempHome::writeConfig(const std::string& server, const std::string& token, const std::string& key,
                           const std::string& username) const {
  std::filesystem::create_directories(path_ + "/.tandemix");
  std::ofstream f(path_ + "/.tandemix/desktop.json");
  f << "{\n  \"server\": \"" << server << "\",\n  \"agent_token\": \"" << token << "\",\n  \"official_key\": \"" << key
    << "\",\n  \"username\": \"" << username << "\"\n}";
}

namespace {

std::vector<std::string> commandLine(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ChildOptions appOptions(const std::string& home, bool withDisplay) {
  ChildOptions o;
  // Keep a desktop's own settings out of the run.
  o.env = {{"HOME", home},
           {"XDG_CONFIG_HOME", home + "/.config"},
           {"XDG_DATA_HOME", home + "/.local/share"},
           {"XDG_CACHE_HOME", home + "/.cache"}};
  if (!withDisplay) o.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  return o;
}

}  // namespace

AppProcess::AppProcess(const std::string& executable, const std::vector<std::string>& args, const std::string& home,
                       bool withDisplay)
    : child_(commandLine(executable, args), appOptions(home, withDisplay)) {}

AppProcess::~AppProcess() {
  if (running()) child_.stop(20s);
}

int AppProcess::waitExit(std::chrono::milliseconds limit) {
  int status = child_.waitExit(limit);
  // Statuses from 128 up are folded into -1: 137 gives -1, 1 stays 1.
  return status >= 128 ? -1 : status;
}

// The listener is the last member declared, so the mutex and the list exist before its callback
// can use them.
StalledServer::StalledServer()
    : listener_(std::make_unique<LoopbackListener>([this](int c) {
        std::lock_guard lock(mu_);
        held_.push_back(c);
      })) {}

StalledServer::~StalledServer() {
  listener_.reset();  // joined: nothing is accepted after this
  for (int c : held_) close(c);
}

int StalledServer::accepted() {
  std::lock_guard lock(mu_);
  return static_cast<int>(held_.size());
}

namespace {

// Stops at the first text that isn't a number; empty output gives an empty list.
std::vector<unsigned long> parseIds(const std::string& text) {
  std::vector<unsigned long> ids;
  std::istringstream in(text);
  unsigned long id;
  while (in >> id) ids.push_back(id);
  return ids;
}

}  // namespace

std::vector<unsigned long> visibleWindowsOf(pid_t pid) {
  // --all demands that both the process id and the title match.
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
  // Skips the ten characters of the label: "Geometry: 1080x740" gives "1080x740".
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
  // With an empty event mask the event goes to the client that created the window, which can then
  // decide how to close.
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
