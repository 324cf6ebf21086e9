// Registers the application with the per-user launch service so the job can
// open it after the next login.
#pragma once

#include <optional>
#include <string>

#include "app/error.h"

namespace orvane::app {

struct AutostartEnv {
  // The running executable's absolute path; no value: ask the system.
  std::optional<std::string> executable;
  // The home directory; no value: $HOME.
  std::optional<std::string> home;
};

Error RegisterAutostart(const AutostartEnv& env = {});

// The property list's bytes for an application bundle at `bundlePath`.
std::string launchAgentPlist(const std::string& bundlePath);

}  // namespace orvane::app
