/*
 * Checks which strings count as web links and what reaches the desktop when a link is opened. The
 * opening test puts a recording script named xdg-open first on PATH, opens a file link and then a
 * web link, and reads the script's log.
 */
#include "app/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fake_shell.h"
#include "temp_home.h"

namespace orvane::app {
namespace {

TEST(Browser, OnlyWebLinksCount) {
  EXPECT_TRUE(isWebUrl("https://platform.example/console?ticket=1"));
  EXPECT_TRUE(isWebUrl("HTTP://127.0.0.1:8080/"));
  EXPECT_FALSE(isWebUrl("file:///etc/passwd"));
  EXPECT_FALSE(isWebUrl("javascript:alert(1)"));
  EXPECT_FALSE(isWebUrl("ftp://example/"));
  EXPECT_FALSE(isWebUrl("/console"));
  EXPECT_FALSE(isWebUrl(""));
}

// A stand-in for the desktop's opener on PATH records what it was given.
TEST(Browser, HandsWebLinksToTheDesktopOpener) {
  testing::TempHome home;
  std::string log = home.dir() + "/opened";
  std::string tool = home.dir() + "/xdg-open";
  testing::writeFile(tool, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log + "'\n");
  chmod(tool.c_str(), 0755);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (home.dir() + ":" + oldPath).c_str(), 1);
  openInBrowser("file:///etc/passwd");
  // The log must end up holding this line alone, so the file link started nothing. A shell would
  // expand $(id) and split at &, so the exact match also shows the link arrives untouched as one
  // argument.
  openInBrowser("https://platform.example/console?t=1&x=$(id)");
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(log); }));
  EXPECT_TRUE(testing::eventually([&] { return testing::readFile(log) == "https://platform.example/console?t=1&x=$(id)\n"; }))
      << testing::readFile(log);
}

}  // namespace
}  // namespace orvane::app
