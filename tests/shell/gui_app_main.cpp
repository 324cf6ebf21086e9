// The desktop program as the desktop tests run it: the program's own entry,
// with the provider's address taken from the command line (the simulator's
// port changes from run to run), links logged instead of opened in a browser,
// and "probe:" lines on stderr for page loads and events delivered to the page.
#include <cstring>
#include <string>

#include "common/log.h"
#include "shell/program.h"

int main(int argc, char** argv) {
  orvane::shell::ProgramOptions options;
  options.probe = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--upstream") == 0) options.app.agent.upstreamBase = argv[i + 1];
  }
  options.app.openUrl = [](const std::string& url) { orvane::log::line("probe: open url " + url); };
  options.app.registerAutostart = [] { return orvane::app::Error{}; };
  return orvane::shell::runProgram(std::move(options));
}
