// Reading what the user types: on a terminal with a prompt (secrets without
// echo), or from standard input when that is a pipe or a file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace orvane::headless {

class TerminalInput {
 public:
  // `in` is read; prompts go to `promptFd`, and only when `in` is a terminal.
  explicit TerminalInput(int in = 0, int promptFd = 2);

  bool interactive() const { return tty_; }

  // One line without its line ending ("\n" or "\r\n"); nothing at end of
  // input. With `echo` false the terminal does not show what is typed, and
  // its echo comes back even when the program is interrupted meanwhile.
  std::optional<std::string> line(const std::string& prompt, bool echo);

  // Everything left on a non-terminal input, at most `limit` bytes.
  std::string rest(std::size_t limit);

 private:
  int in_;
  int promptFd_;
  bool tty_;
};

}  // namespace orvane::headless
