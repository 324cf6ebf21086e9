/*
 * Reads the clipboard by running a command-line tool and collecting its standard output through a
 * pipe. ReadClipboard picks the tool, and readClipboardWith spawns it, reads until end of output
 * or the deadline, and reaps it. Every failure comes back as an empty string, the same as an empty
 * clipboard.
 */
#include "shell/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace orvane::shell {
namespace {

constexpr const char* kPbpaste = "/usr/bin/pbpaste";
// A desktop clipboard whose owner does not answer must not hold a page call.
constexpr std::chrono::milliseconds kToolLimit{5000};

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The bound is <= so that an empty last entry counts too: for "/bin:" the second round starts at
  // 5, the string's size, and tests ".".
  while (start <= p.size()) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    // An empty entry means the current folder.
    std::string full = end > start ? p.substr(start, end - start) : std::string(".");
    full += '/';
    full += name;
    if (access(full.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

std::string trimLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string readClipboardWith(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return "";
  int out[2];
  // Close-on-exec keeps both pipe ends out of the tool; the dup2 below gives it the write end as
  // descriptor 1 alone.
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end, or read would never report the end of the output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return "";
  }

  std::string text;
  bool timedOut = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int wait = -1;
    if (limit.count() > 0) {
      // Time left is measured against one fixed deadline, so a tool that trickles output cannot
      // extend its limit. A limit of zero skips this and polls with -1, without end.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      wait = static_cast<int>(left.count());
    }
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;  // the deadline check above ends the wait
    char buf[8192];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Closed before the wait, so a tool still writing gets a broken pipe instead of blocking on a
  // full one while waitpid waits for it.
  close(out[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Text read before a timeout or a failed exit is dropped, so a partial clipboard is never
  // returned.
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return trimLineEnds(std::move(text));
}

std::string ReadClipboard() {
  // When pbpaste is executable it is the only tool tried, and it runs without a time limit.
  if (access(kPbpaste, X_OK) == 0) return readClipboardWith({kPbpaste}, std::chrono::milliseconds(0));
  // Elsewhere the desktop's own clipboard tools, asked for text only.
  if (envSet("WAYLAND_DISPLAY") && onPath("wl-paste")) {
    return readClipboardWith({"wl-paste", "--no-newline", "--type", "text"}, kToolLimit);
  }
  if (envSet("DISPLAY") && onPath("xclip")) {
    return readClipboardWith({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, kToolLimit);
  }
  return "";
}

}  // namespace orvane::shell
