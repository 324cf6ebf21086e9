/*
 * Checks the login item through what RegisterAutostart leaves under a home folder. Each test gives
 * it an executable path and its own TempHome, then reads back the property list, the file modes or
 * the error text. The first test pins the file byte for byte, so a later one can compare with
 * launchAgentPlist instead of repeating the text.
 */
#include "shell/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "result_text.h"
#include "temp_home.h"

namespace orvane::shell {
namespace {

using app::testing::readFile;
using app::testing::TempHome;

TEST(LoginItem, PropertyListBytes) {
  TempHome home;
  ASSERT_TRUE(RegisterAutostart({"/Applications/Example.app/Contents/MacOS/Example", home.dir()}));
  std::string path = home.dir() + "/Library/LaunchAgents/net.brontal.desktop.plist";
  EXPECT_EQ(readFile(path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "  <key>Label</key><string>net.brontal.desktop</string>\n"
            "  <key>ProgramArguments</key><array><string>/usr/bin/open</string><string>-a</string>"
            "<string>/Applications/Example.app</string></array>\n"
            "  <key>RunAtLoad</key><false/>\n"
            "  <key>KeepAlive</key><false/>\n"
            "</dict></plist>\n");
  struct stat st{};
  ASSERT_EQ(stat((home.dir() + "/Library/LaunchAgents").c_str(), &st), 0);
  // Only bits outside 0755 fail: a stricter umask that gives 0700 passes, while 0775 leaves 020
  // and does not.
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);
}

// The search climbs from the executable to a folder called Contents and takes its parent. From
// /x/Y.app/Contents/a/b/c/exe the climbs reach c, b, a and Contents, the fourth and last allowed.
TEST(LoginItem, BundlePathTable) {
  struct Case {
    const char* exe;
    const char* bundle;  // nullptr: no bundle found
  } cases[] = {
      {"/Apps/A & <B>.app/Contents/MacOS/A", "/Apps/A &amp; &lt;B&gt;.app"},
      {"/x/Y.app/Contents", "/x/Y.app"},                      // the path itself
      {"/x/Y.app/Contents/a/b/c/exe", "/x/Y.app"},            // four climbs
      {"/x/Y.app/Contents/a/b/c/d/exe", nullptr},             // five would be needed
      {"/x/NotABundle/Contents/MacOS/run", "/x/NotABundle"},  // the name is not tested
      {"/usr/local/bin/orvane", nullptr},                     // a Linux install
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    // A fresh home for each row, or the folder made by an earlier row would break the check that a
    // failed one creates nothing.
    TempHome home;
    auto registered = RegisterAutostart({c.exe, home.dir()});
    std::string path = home.dir() + "/Library/LaunchAgents/net.brontal.desktop.plist";
    if (c.bundle) {
      ASSERT_TRUE(registered) << registered.error();
      // The closing array tag in the search text pins the bundle as the last program argument,
      // already escaped for XML.
      EXPECT_NE(readFile(path).find(std::string("<string>") + c.bundle + "</string></array>\n"), std::string::npos);
    } else {
      EXPECT_EQ(errorOf(registered), "无法定位 .app 位置");
      EXPECT_FALSE(std::filesystem::exists(home.dir() + "/Library"));
    }
  }
}

TEST(LoginItem, RunningTestBinaryIsNoBundle) {
  TempHome home;
  EXPECT_EQ(errorOf(RegisterAutostart({std::nullopt, home.dir()})), "无法定位 .app 位置");
}

TEST(LoginItem, SecondSaveOverwritesAndKeepsMode) {
  TempHome home;
  std::string path = home.dir() + "/Library/LaunchAgents/net.brontal.desktop.plist";
  // Longer than the new list, so a write that did not truncate would leave a tail of x and fail
  // the comparison.
  app::testing::writeFile(path, std::string(5000, 'x'));
  chmod(path.c_str(), 0600);
  ASSERT_TRUE(RegisterAutostart({"/B.app/Contents/MacOS/B", home.dir()}));
  EXPECT_EQ(readFile(path), launchAgentPlist("/B.app"));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LoginItem, FolderThatCannotBeMade) {
  TempHome home;
  // A plain file where the folder belongs makes its creation fail whatever rights the test runs
  // with.
  app::testing::writeFile(home.dir() + "/Library", "a file");
  auto err = errorOf(RegisterAutostart({"/B.app/Contents/MacOS/B", home.dir()}));
  EXPECT_NE(err.find("Library"), std::string::npos) << err;
}

}  // namespace
}  // namespace orvane::shell
