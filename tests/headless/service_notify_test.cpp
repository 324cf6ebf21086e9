// What the relay tells its service manager, as the manager receives it.
#include "headless/service_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "notify_socket.h"

namespace orvane::headless {
namespace {

namespace fs = std::filesystem;
using testing::NotifySocket;

// Sends service-manager messages to a NotifySocket that plays the manager, then reads them back to
// compare the exact text. The address goes straight to notifyServiceAt, or through NOTIFY_SOCKET
// to notifyService. The process id in each name keeps test processes that run at the same time off
// each other's sockets.
std::string unique(const std::string& what) { return "orvane-notify-" + std::to_string(getpid()) + "-" + what; }

TEST(ServiceNotify, OneDatagramToAPathOrAnAbstractName) {
  const fs::path path = fs::temp_directory_path() / unique("path");
  for (const std::string& address : {path.string(), "@" + unique("abstract")}) {
    NotifySocket manager(address);
    ASSERT_TRUE(notifyServiceAt(address, "READY=1\nSTATUS=Online")) << address;
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Online") << address;
  }
}

TEST(ServiceNotify, ProcessWideFromTheEnvironment) {
  NotifySocket manager("@" + unique("env"));
  setenv("NOTIFY_SOCKET", manager.address().c_str(), 1);
  notifyService("READY=1");
  unsetenv("NOTIFY_SOCKET");
  notifyService("STATUS=not sent");  // no manager named: nothing, no failure
  EXPECT_EQ(manager.next(), "READY=1");
  // The next() above took READY=1, so an empty queue here shows that the call after unsetenv sent
  // nothing.
  EXPECT_EQ(manager.next(std::chrono::milliseconds(0)), std::nullopt);
}

TEST(ServiceNotify, AddressesThatCannotBeUsedFail) {
  const std::string nobody = (fs::temp_directory_path() / unique("nobody")).string();
  const char* cases[] = {"", "@", "relative/notify", "notify", nobody.c_str()};
  for (const char* address : cases) EXPECT_FALSE(notifyServiceAt(address, "READY=1")) << address;
  // 201 characters do not fit in sun_path, which is 108 bytes on Linux.
  EXPECT_FALSE(notifyServiceAt("/" + std::string(200, 'x'), "READY=1"));
}

TEST(ServiceNotify, StatusIsOneAssignment) {
  EXPECT_EQ(serviceStatus("Online"), "STATUS=Online");
  // Each break character becomes one space: \n gives one, \r\n gives two.
  EXPECT_EQ(serviceStatus("已暂停：不在出租时段，08:00 UTC+8 恢复"), "STATUS=已暂停：不在出租时段，08:00 UTC+8 恢复");
  // A line break would start a second assignment the manager reads.
  EXPECT_EQ(serviceStatus("Offline: dial\nREADY=1\r\nSTATUS=fake"), "STATUS=Offline: dial READY=1  STATUS=fake");
}

}  // namespace
}  // namespace orvane::headless
