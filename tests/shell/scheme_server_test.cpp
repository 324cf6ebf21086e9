#include <gtest/gtest.h>

#include "shell/scheme_server.h"

namespace orvane::shell {
namespace {

TEST(CallOrigin, RefusesCallsFromOtherOrigins) {
  const std::string app = "orvane://app";
  struct Case {
    const char* path;
    const char* origin;  // nullptr: no Origin header
    bool refused;
  };
  const Case cases[] = {
      {"/ipc/GetInfo", nullptr, false},              // the page's own fetch sends none
      {"/ipc/GetInfo", "orvane://app", false},
      {"/ipc/GetInfo", "https://evil.example", true},
      {"/ipc/GetInfo", "null", true},                // opaque origins
      {"/ipc/GetInfo", "orvane://app.evil", true},
      {"/ipc/GetInfo", "", true},
      {"/ipc/", "https://evil.example", false},      // five bytes: not a call
      {"/main.js", "https://evil.example", false},   // page files are not calls
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusedCallOrigin(c.path, c.origin, app), c.refused)
        << c.path << " origin=" << (c.origin != nullptr ? c.origin : "(none)");
  }
}

}  // namespace
}  // namespace orvane::shell
