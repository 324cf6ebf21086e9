#include "app/browser.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

namespace orvane::app {

bool isWebUrl(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

void openInBrowser(const std::string& url) {
  if (!isWebUrl(url)) return;
#if defined(__APPLE__)
  const char* tool = "/usr/bin/open";
#else
  const char* tool = "xdg-open";
#endif
  // Everything the children need is prepared before forking.
  char* argv[] = {const_cast<char*>(tool), const_cast<char*>(url.c_str()), nullptr};
  pid_t child = fork();
  if (child == 0) {
    // The grandchild runs the tool; the child exits at once so nothing is
    // left to reap once the browser has been asked.
    if (fork() == 0) {
      execvp(tool, argv);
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
