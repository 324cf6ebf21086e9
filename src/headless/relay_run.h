// Running the relay: plain (status lines on stdout, as a service runs it), or
// with the dashboard in a browser and/or the metrics endpoint beside it.
// What it says to a person (stderr, the service manager) is in the run's
// language; its JSON status lines are the same in every language.
//
// Exit status: 0 after SIGINT/SIGTERM or 退出 in the dashboard, 2 when the
// configuration is unusable (without the dashboard), an address cannot be
// bound or the pause hook's program is not there, 3 when the platform
// rejected the agent token (without the dashboard; with it the user signs in
// again there).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "headless/listen_address.h"

namespace orvane::headless {

inline constexpr int kExitConfig = 2;
inline constexpr int kExitTokenRejected = 3;

struct RunOptions {
  agent::Options agent;
  std::optional<ListenAddress> ui;
  std::optional<ListenAddress> metrics;
  // How long a stop waits for the agent, and then for page calls in progress,
  // before it says so on stderr; it waits for both to the end all the same.
  std::chrono::milliseconds stopWait{3000};
  std::chrono::milliseconds callsWait{5000};
  // --on-pause-command and its --on-pause-arg values (pause_hook.h).
  std::optional<std::string> onPause;
  std::vector<std::string> onPauseArgs;
};

int runRelay(RunOptions opts);

}  // namespace orvane::headless
