// Registers the application with the per-user launch service so the job can
// open it after the next login: the launch-agent property list of an
// application bundle. A build installed outside any bundle (this desktop's
// packages) finds none and fails, which key entry ignores; the file's form is
// kept here for the port to a system that reads it.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace orvane::shell {

struct AutostartEnv {
  // The running executable's absolute path; no value: ask the system.
  std::optional<std::string> executable;
  // The home directory; no value: $HOME.
  std::optional<std::string> home;
};

Result<void> RegisterAutostart(const AutostartEnv& env = {});

// The property list's bytes for an application bundle at `bundlePath`.
std::string launchAgentPlist(const std::string& bundlePath);

}  // namespace orvane::shell
