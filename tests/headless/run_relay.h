// Runs orvane-relay to its end, its input from a pipe or from a terminal
// (a pseudo-terminal the test types into after each prompt).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

namespace orvane::testing {

struct RelayRun {
  int exit = -1;         // exit status; 128 + signal when killed; -1 when it did not end in time
  std::string out, err;  // stdout, stderr; an answered prompt shows as "<prompt>" in err
  std::string terminal;  // what the terminal showed (its echo), pty runs only
};

// What the test types once stderr shows `prompt`.
struct Typed {
  std::string prompt;
  std::string text;
};

namespace detail {

// The test build of orvane-relay in its own session (no controlling
// terminal), its home the test's, stdin `in`. Its language is English
// unless `env` sets a locale: the machine's own never changes a result.
inline ChildProcess startRelay(const std::vector<std::string>& args, const std::string& home, int in,
                               const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> argv{ORVANE_RELAY_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions opts;
  opts.set("HOME", home).input(in).ownSession();
  opts.unset = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  for (const auto& [name, value] : env) opts.set(name, value);
  return ChildProcess(std::move(argv), std::move(opts));
}

inline bool readSome(int fd, std::string& into) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  return n > 0;
}

inline void finish(ChildProcess& p, RelayRun& r) {
  r.exit = p.waitExit(std::chrono::seconds(60));
  r.out = p.out();
  r.err = p.err();
}

}  // namespace detail

// A locale that makes the run speak Chinese.
inline const std::vector<std::pair<std::string, std::string>> kChinese = {{"LANG", "zh_CN.UTF-8"}};

// stdin is a pipe carrying `input`, then end of input; `env` adds to the
// run's environment.
inline RelayRun runRelay(const std::vector<std::string>& args, const std::string& home, const std::string& input = "",
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
  int in[2];
  if (pipe2(in, O_CLOEXEC)) return {};
  auto p = detail::startRelay(args, home, in[0], env);
  close(in[0]);
  signal(SIGPIPE, SIG_IGN);  // a relay that ends before reading all of it
  ssize_t n = write(in[1], input.data(), input.size());
  (void)n;
  close(in[1]);
  RelayRun r;
  detail::finish(p, r);
  return r;
}

// stdin is a terminal; stdout and stderr stay pipes, so the terminal shows
// only the echo of what was typed.
inline RelayRun runRelayOnTerminal(const std::vector<std::string>& args, const std::string& home,
                                   std::vector<Typed> typed,
                                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, O_NONBLOCK);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  auto p = detail::startRelay(args, home, slave, env);
  close(slave);
  RelayRun r;
  // Each prompt is answered once, after the ones before it, where it first
  // shows in what stderr has beyond the prompts already answered.
  std::size_t answeredUpTo = 0;
  for (const auto& t : typed) {
    std::size_t at = std::string::npos;
    if (!p.waitFor([&] {
          detail::readSome(master, r.terminal);
          at = p.err().find(t.prompt, answeredUpTo);
          return at != std::string::npos || p.exited();
        }, std::chrono::seconds(60)) || at == std::string::npos)
      break;
    answeredUpTo = at + t.prompt.size();
    ssize_t n = write(master, t.text.data(), t.text.size());
    (void)n;
  }
  detail::finish(p, r);
  pollfd pf{master, POLLIN, 0};
  while (poll(&pf, 1, 20) > 0 && detail::readSome(master, r.terminal)) {
  }
  close(master);
  // Marks the answered prompts, in order.
  std::size_t from = 0;
  for (const auto& t : typed) {
    auto at = r.err.find(t.prompt, from);
    if (at == std::string::npos || at >= answeredUpTo) break;
    r.err.replace(at, t.prompt.size(), "<" + t.prompt + ">");
    from = at + t.prompt.size() + 2;
    answeredUpTo += 2;
  }
  return r;
}

}  // namespace orvane::testing
