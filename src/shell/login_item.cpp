/*
 * Writes a launch-agent file that opens the application bundle holding the running executable.
 * RegisterAutostart takes the executable's path from its argument or from the system, climbs to
 * the bundle, creates the agents folder and rewrites the plist there, so a repeated call replaces
 * the same file. The first step that fails ends the call; a failed system call is reported with
 * its operation, path and error text.
 */
#include "shell/login_item.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvane::shell {
namespace {

constexpr const char* kLabel = "net.brontal.desktop";

Failure sysError(const char* op, const std::string& path, int err) {
  return fail(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Last element of a path ("/" for the root).
std::string baseName(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The path without its last element ("/" at the root, "." for a bare name).
std::string parentOf(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  while (slash > 0 && p[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : p.substr(0, slash);
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return sysError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

// Creates missing parents first by recursion. An existing folder keeps its mode; anything else at
// the path fails with ENOTDIR.
Result<void> makeDirs(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto made = makeDirs(parent, mode); !made) return made;
  }
  // EEXIST counts as success: another process may have created the folder since the stat above.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return {};
}

// Enough for element text only: quotes pass through unescaped, so the result does not suit
// attribute values.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string launchAgentPlist(const std::string& bundlePath) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n" +
         "<plist version=\"1.0\"><dict>\n" +
         "  <key>Label</key><string>" + kLabel + "</string>\n" +
         "  <key>ProgramArguments</key><array><string>/usr/bin/open</string><string>-a</string><string>" +
         xmlEscape(bundlePath) + "</string></array>\n" +
         "  <key>RunAtLoad</key><false/>\n" +
         "  <key>KeepAlive</key><false/>\n" +
         "</dict></plist>\n";
}

Result<void> RegisterAutostart(const AutostartEnv& env) {
  std::string exe;
  if (env.executable) {
    exe = *env.executable;
  } else {
    auto p = executablePath();
    if (!p) return fail(p.error());
    exe = *p;
  }
  // The bundle's "Contents" folder: the executable's path or one of its four
  // nearest ancestors.
  std::string contents = exe;
  // From /opt/X.app/Contents/MacOS/x two steps reach /opt/X.app/Contents, and its parent
  // /opt/X.app is the bundle. The loop can stop on its count with the fourth ancestor still
  // unchecked, hence the test after it.
  for (int i = 0; i < 4 && baseName(contents) != "Contents"; ++i) contents = parentOf(contents);
  if (baseName(contents) != "Contents") return fail("无法定位 .app 位置");
  std::string bundle = parentOf(contents);

  std::string home;
  if (env.home) {
    home = *env.home;
  } else if (const char* h = std::getenv("HOME")) {
    home = h;
  }
  std::string folder = (home.empty() ? std::string() : home + "/") + "Library/LaunchAgents";
  if (auto made = makeDirs(folder, 0755); !made) return made;
  std::string path = folder + "/" + kLabel + ".plist";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path, errno);
  std::string data = launchAgentPlist(bundle);
  std::string_view rest = data;
  // write may take only part of the data: each pass drops what was taken, and an interrupted call
  // retries with the same remainder.
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      close(fd);
      return sysError("write", path, e);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (close(fd) != 0) return sysError("close", path, errno);
  return {};
}

}  // namespace orvane::shell
