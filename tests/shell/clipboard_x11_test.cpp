// The desktop clipboard on X11, read through the real tool on a private
// virtual display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "shell/clipboard.h"
#include "fake_shell.h"

extern char** environ;

namespace orvane::shell {
namespace {

using app::testing::eventually;

pid_t spawnWithStdin(std::vector<std::string> argv, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 3);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xclip", X_OK) != 0) {
      GTEST_SKIP() << "Xvfb or xclip is not installed";
    }
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Xvfb picks a free display and writes its number to descriptor 3.
    xvfb_ = spawnWithStdin({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp"}, -1, fds[1]);
    close(fds[1]);
    ASSERT_GT(xvfb_, 0);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
      char buf[16];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
  }
  // Puts `text` on the clipboard; xclip stays behind as the owner until the
  // display ends. False when xclip could not (the new display may still be
  // settling in).
  static bool copyOnce(const std::string& text) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = spawnWithStdin({"/usr/bin/xclip", "-selection", "clipboard", "-i"}, fds[0], -1);
    close(fds[0]);
    bool wrote = pid > 0 && write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fds[1]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return wrote && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  static bool copy(const std::string& text) {
    return eventually([&] { return copyOnce(text); });
  }
  pid_t xvfb_ = -1;
};

TEST_F(X11Clipboard, ReadsTextWithLineEndsRemoved) {
  EXPECT_EQ(ReadClipboard(), "");  // nobody owns the clipboard yet
  // xclip takes the selection in its background copy: poll until it has.
  std::string last;
  ASSERT_TRUE(copy("  sk-from-x11 \t\r\n\r\n"));
  EXPECT_TRUE(eventually([&] { return (last = ReadClipboard()) == "  sk-from-x11 \t"; })) << last;
  ASSERT_TRUE(copy("第二次"));
  EXPECT_TRUE(eventually([&] { return (last = ReadClipboard()) == "第二次"; })) << last;
}

}  // namespace
}  // namespace orvane::shell
