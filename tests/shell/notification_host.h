// A stand-in for the desktop's notification server on the private session
// bus: it owns org.freedesktop.Notifications, gives each notice a number and
// records what each one replaces, as a server that keeps one notice per
// place would.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bus_service.h"

namespace orvane::testing {

class NotificationHost {
 public:
  NotificationHost();  // returns once the server's name is owned

  struct Notice {
    std::uint32_t id = 0;        // the server's number for it
    std::uint32_t replaces = 0;  // the notice it takes the place of (0: none)
    std::string summary, body;
  };
  std::vector<Notice> notices();

 private:
  GVariant* onCall(const char* method, GVariant* params);

  std::mutex mu_;
  std::vector<Notice> notices_;
  BusService service_;  // last: its thread ends before what it touches goes
};

}  // namespace orvane::testing
