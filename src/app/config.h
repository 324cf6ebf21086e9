// The configuration file: the only persisted state of the desktop program.
// Nothing of it is cached: every reader loads the file afresh and every
// change rewrites it whole.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "app/error.h"

namespace orvane::app {

struct Config {
  std::string Server;
  std::string AgentToken;
  std::string OfficialKey;
  std::string Username;
};

struct ConfigLoad {
  Config config;
  Error err;  // read, parse or type error; `config` holds what could be read
};

// $HOME/.tandemix/desktop.json, relative to the working directory when HOME
// is unset or empty. Computed on every call.
std::string configPath();

ConfigLoad LoadConfig();
Error SaveConfig(const Config& cfg);

// The file's exact bytes for `cfg` (six lines, no line feed after "}").
std::string encodeConfig(const Config& cfg);
// Decodes file content; exposed for tests and fuzzing.
ConfigLoad decodeConfig(std::string_view content);

// Held by a caller that loads, changes and saves the file in one step so that
// no other load-modify-save of this process interleaves. LoadConfig and
// SaveConfig take it themselves as well (it is recursive).
std::unique_lock<std::recursive_mutex> lockConfig();

}  // namespace orvane::app
