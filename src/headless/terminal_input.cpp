/*
 * Reads single lines or the remaining input from a descriptor, hiding what is typed when asked. A
 * hidden line saves the terminal state, installs signal handlers, switches echo off, prompts,
 * reads and then undoes it all. The saved state is global so that the handler can reach it, which
 * allows one hidden read at a time.
 */
#include "headless/terminal_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace orvane::headless {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

// The terminal state to restore if a signal ends the program while echo is off.
termios gSaved{};
volatile sig_atomic_t gSavedFd = -1;

void restoreAndReraise(int sig) {
  if (gSavedFd >= 0) tcsetattr(gSavedFd, TCSAFLUSH, &gSaved);
  signal(sig, SIG_DFL);
  raise(sig);
}

void writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

TerminalInput::TerminalInput(int in, int promptFd) : in_(in), promptFd_(promptFd), tty_(isatty(in) == 1) {}

std::optional<std::string> TerminalInput::line(const std::string& prompt, bool echo) {
  termios before{};
  bool hidden = false;
  struct sigaction oldInt{}, oldTerm{}, oldHup{};
  if (tty_ && !echo && tcgetattr(in_, &before) == 0) {
    gSaved = before;
    gSavedFd = in_;
    struct sigaction sa{};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    sigaction(SIGHUP, &sa, &oldHup);
    termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter still moves to the next line
    hidden = tcsetattr(in_, TCSAFLUSH, &quiet) == 0;
  }
  // Only now the prompt: nothing typed in answer to it is shown.
  if (tty_) writeAll(promptFd_, prompt);

  std::string text;
  bool any = false;
  for (;;) {
    char c;
    // One byte at a time, so that nothing after the newline is taken from later reads.
    ssize_t n = read(in_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    // Bytes past the limit are read and dropped, so the tail of an overlong line is not taken for
    // the next one.
    if (text.size() < kMaxLine) text.push_back(c);
  }

  // Echo comes back before the handlers go, so a signal in between still leaves a restored
  // terminal.
  if (hidden) tcsetattr(in_, TCSAFLUSH, &before);
  if (tty_ && !echo) {
    gSavedFd = -1;
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
  }
  // End of input before any byte gives no value; a bare Enter gives an empty string.
  if (!any) return std::nullopt;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::string TerminalInput::rest(std::size_t limit) {
  std::string text;
  char buf[4096];
  while (text.size() < limit) {
    // Never asks for more than is left: with a limit of 5000, a full first read of 4096 leaves
    // 904.
    ssize_t n = read(in_, buf, std::min(sizeof buf, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace orvane::headless
