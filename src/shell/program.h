// The program itself: the controller, the menu bar, the call endpoint in front
// of the page files, and the window settings, run in the window shell.
#pragma once

#include "app/controller.h"
#include "shell/reload_backoff.h"

namespace orvane::shell {

struct ProgramOptions {
  // What ships: the defaults. Test harnesses inject their own.
  app::AppOptions app;
  bool probe = false;
  std::string probeScript;
  ReloadBackoffOptions reload;
};

// Runs until the application ends; returns the process's exit status (1 after
// a fatal log line when the shell cannot run).
int runProgram(ProgramOptions options = {});

}  // namespace orvane::shell
