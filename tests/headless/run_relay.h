// Runs orvane-relay to its end, its input from a pipe or from a terminal
// (a pseudo-terminal the test types into after each prompt).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::testing {

struct RelayRun {
  int exit = -1;         // exit status; 128 + signal when killed; -1 when it did not end in time
  std::string out, err;  // stdout, stderr
  std::string terminal;  // what the terminal showed (its echo), pty runs only
};

// What the test types once stderr shows `prompt`.
struct Typed {
  std::string prompt;
  std::string text;
};

namespace detail {

inline pid_t spawn(const std::vector<std::string>& args, const std::string& home, int in, int out, int err) {
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setenv("HOME", home.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ORVANE_RELAY_BIN));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ORVANE_RELAY_BIN, argv.data());
    _exit(127);
  }
  return pid;
}

inline bool readSome(int fd, std::string& into) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  return n > 0;
}

// Collects the outputs until the process has ended and its pipes are closed.
inline void finish(pid_t pid, int out, int err, int term, RelayRun& r, std::vector<Typed> typed, int typeInto) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool outOpen = true, errOpen = true;
  std::size_t next = 0;
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    pollfd p[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {term, POLLIN, 0}};
    poll(p, term >= 0 ? 3 : 2, 50);
    if (outOpen && (p[0].revents & (POLLIN | POLLHUP))) outOpen = readSome(out, r.out);
    if (errOpen && (p[1].revents & (POLLIN | POLLHUP))) errOpen = readSome(err, r.err);
    if (term >= 0 && (p[2].revents & POLLIN)) readSome(term, r.terminal);
    if (next < typed.size() && r.err.find(typed[next].prompt) != std::string::npos) {
      // Each prompt is matched once, after the ones before it.
      r.err.replace(r.err.find(typed[next].prompt), typed[next].prompt.size(), "<" + typed[next].prompt + ">");
      ssize_t n = write(typeInto, typed[next].text.data(), typed[next].text.size());
      (void)n;
      ++next;
    }
  }
  int status = 0;
  if (outOpen || errOpen) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return;
  }
  waitpid(pid, &status, 0);
  if (term >= 0) {
    pollfd p{term, POLLIN, 0};
    while (poll(&p, 1, 20) > 0 && readSome(term, r.terminal)) {
    }
  }
  // Prompts appear in r.err as "<prompt>" once answered.
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace detail

// stdin is a pipe carrying `input`, then end of input.
inline RelayRun runRelay(const std::vector<std::string>& args, const std::string& home, const std::string& input = "") {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  pid_t pid = detail::spawn(args, home, in[0], out[1], err[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  ssize_t n = write(in[1], input.data(), input.size());
  (void)n;
  close(in[1]);
  RelayRun r;
  detail::finish(pid, out[0], err[0], -1, r, {}, -1);
  close(out[0]);
  close(err[0]);
  return r;
}

// stdin is a terminal; stdout and stderr stay pipes, so the terminal shows
// only the echo of what was typed.
inline RelayRun runRelayOnTerminal(const std::vector<std::string>& args, const std::string& home,
                                   std::vector<Typed> typed) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  pid_t pid = detail::spawn(args, home, slave, out[1], err[1]);
  close(slave);
  close(out[1]);
  close(err[1]);
  RelayRun r;
  detail::finish(pid, out[0], err[0], master, r, std::move(typed), master);
  close(master);
  close(out[0]);
  close(err[0]);
  return r;
}

}  // namespace orvane::testing
