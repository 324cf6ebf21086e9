// The configuration file: the only persisted state of the desktop program.
// Nothing of it is cached: every reader loads the file afresh and every
// change rewrites it whole.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvane::app {

struct Config {
  std::string Server;
  std::string AgentToken;
  std::string OfficialKey;
  std::string Username;
};

// $HOME/.tandemix/desktop.json, relative to the working directory when HOME
// is unset or empty, unless a path was set with setConfigPath. Computed on
// every call.
std::string configPath();
// Points every later load and save of this process at `path` (orvane-relay's
// --config: several accounts on one host); empty restores the default.
void setConfigPath(std::string path);

// Fails with the read, parse or type error.
Result<Config> LoadConfig();
// The fields that could be read whatever failed (all empty when the file
// cannot be read): sign-in keeps what it can of a damaged file.
Config LoadConfigAsRead();
Result<void> SaveConfig(const Config& cfg);

// The file's exact bytes for `cfg` (six lines, no line feed after "}").
std::string encodeConfig(const Config& cfg);
// Decodes file content; exposed for tests and fuzzing.
Result<Config> decodeConfig(std::string_view content);
// The fields of `content` that decode, whatever else failed.
Config decodeConfigAsRead(std::string_view content);

// A server on the retired domain means the current default one: rewrites
// `cfg.Server` when it contains `legacyDomain` (letter case counts) and
// answers whether it did. An empty domain matches nothing, or every server
// would be rewritten.
bool migrateLegacyServer(Config& cfg, std::string_view legacyDomain, std::string_view defaultServer);

// Start-up's step for the file: loads it and, when it reads without error and
// names a legacy server, saves it back with the default server. A failure to
// save is ignored: the old server is kept until the next start.
void migrateLegacyServerFile(std::string_view legacyDomain, std::string_view defaultServer);

// Key entry's check and write: trims white space (Unicode included) from
// `rawKey`, refuses an empty key, a key with a control character inside
// (kKeyControlMessage) and a configuration that is not signed in, and saves the key keeping the other fields. Gives the configuration as
// written.
Result<Config> storeProviderKey(const std::string& rawKey);
inline constexpr const char* kKeyControlMessage = "key 中间含有换行或其他控制字符，请只复制 key 本身后重新粘贴";

// Held by a caller that loads, changes and saves the file in one step so that
// no other load-modify-save of this process interleaves. LoadConfig and
// SaveConfig take it themselves as well (it is recursive).
std::unique_lock<std::recursive_mutex> lockConfig();

}  // namespace orvane::app
