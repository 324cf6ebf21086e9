// The desktop program as the desktop tests run it: the program's own entry,
// with the provider's address taken from the command line (the simulator's
// port changes from run to run), links logged instead of opened in a browser,
// "probe:" lines on stderr for page loads and events delivered to the page, and
// optionally a script run in the page once it has loaded.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "shell/desktop_services.h"
#include "shell/program.h"

namespace {

// The desktop's own clipboard; links logged, the login item skipped.
class ProbeDesktop final : public orvane::app::Desktop {
 public:
  void openUrl(const std::string& url) override { orvane::log::line("probe: open url " + url); }
  std::string readClipboard() override { return real_.readClipboard(); }
  orvane::Result<void> registerLoginItem() override { return {}; }

 private:
  orvane::shell::DesktopServices real_;
};

}  // namespace

int main(int argc, char** argv) {
  orvane::shell::ProgramOptions options;
  options.probe = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--upstream") == 0) options.app.agent.upstreamBase = argv[i + 1];
    if (std::strcmp(argv[i], "--probe-script") == 0) options.probeScript = argv[i + 1];
    if (std::strcmp(argv[i], "--reload-first-ms") == 0)
      options.reload.first = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--stall-seconds") == 0)
      options.app.account.stallLimit = std::chrono::seconds(std::atoi(argv[i + 1]));
  }
  options.app.desktop = std::make_shared<ProbeDesktop>();
  int status = orvane::shell::runProgram(std::move(options));
  // Reached only when the program ended by returning, every thread joined.
  orvane::log::line("probe: main returns");
  return status;
}
