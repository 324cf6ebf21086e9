#include "app/browser.h"

#include "common/ascii.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace orvane::app {

bool isWebUrl(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = ascii::toLower(std::string_view(url).substr(0, colon));
  return scheme == "http" || scheme == "https";
}

namespace {

// The tool's full path, looked up before forking (the child only execs).
std::string findTool() {
#if defined(__APPLE__)
  return "/usr/bin/open";
#else
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string full = dirs.substr(start, end - start);
    if (!full.empty()) {
      full += "/xdg-open";
      if (access(full.c_str(), X_OK) == 0) return full;
    }
    start = end + 1;
  }
  return "";
#endif
}

}  // namespace

void openInBrowser(const std::string& url) {
  if (!isWebUrl(url)) return;
  std::string tool = findTool();
  if (tool.empty()) return;
  // Everything the children need is prepared before forking.
  char* argv[] = {tool.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t child = fork();
  if (child == 0) {
    // The grandchild runs the tool; the child exits at once so nothing is
    // left to reap once the browser has been asked.
    if (fork() == 0) {
      execv(argv[0], argv);
      _exit(127);
    }
    _exit(0);
  }
  if (child > 0) {
    int status = 0;
    waitpid(child, &status, 0);
  }
}

}  // namespace orvane::app
