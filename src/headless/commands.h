// The commands that set the relay up from a terminal: sign in, save the
// provider key, show the account's figures. Each runs through the same
// controller operations and file functions as the desktop wizard, so the
// requests, messages and file writes are the wizard's.
//
// Exit status: 0 on success, 1 when the operation failed (its message, the
// wizard's text, on stderr).
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "headless/terminal_input.h"

namespace orvane::headless {

struct CommandIo {
  TerminalInput input;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

int runLogin(CommandIo& io, const std::optional<std::string>& server);
int runSetKey(CommandIo& io);
int runStats(CommandIo& io, bool json);

}  // namespace orvane::headless
