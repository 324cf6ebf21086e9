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
  EXPECT_EQ(manager.next(std::chrono::milliseconds(0)), std::nullopt);
}

TEST(ServiceNotify, AddressesThatCannotBeUsedFail) {
  const std::string nobody = (fs::temp_directory_path() / unique("nobody")).string();
  const char* cases[] = {"", "@", "relative/notify", "notify", nobody.c_str()};
  for (const char* address : cases) EXPECT_FALSE(notifyServiceAt(address, "READY=1")) << address;
  EXPECT_FALSE(notifyServiceAt("/" + std::string(200, 'x'), "READY=1"));
}

TEST(ServiceNotify, StatusCarriesTheStateAndWhy) {
  struct Case {
    const char* json;
    const char* status;
  };
  const Case cases[] = {
      {R"({"online":true,"detail":"在线","since":"2026-01-01T00:00:00Z","req_handled":3})", "STATUS=Online"},
      {R"({"online":false,"detail":"已暂停出租","req_handled":0})", "STATUS=Paused: 已暂停出租"},
      {R"({"online":false,"detail":"暂停：不在出租时段，08:00 恢复","req_handled":0})",
       "STATUS=Paused: 暂停：不在出租时段，08:00 恢复"},
      {R"({"online":false,"paused":true,"detail":"daily cap","req_handled":0})", "STATUS=Paused: daily cap"},
      {R"({"online":false,"detail":"connection closed: agent stopped","req_handled":0})",
       "STATUS=Offline: connection closed: agent stopped"},
      // A line break would start a second assignment the manager reads.
      {R"({"online":false,"detail":"dial\nREADY=1\r\nSTATUS=fake","req_handled":0})",
       "STATUS=Offline: dial READY=1  STATUS=fake"},
      {R"({"online":false,"req_handled":0})", "STATUS=Offline"},
      {"not json", "STATUS=Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceStatus(c.json), c.status) << c.json;
}

}  // namespace
}  // namespace orvane::headless
