// A stand-in for the desktop's tray host on the private session bus: it owns
// org.kde.StatusNotifierWatcher, records the items that register, and reads
// and clicks their menus (com.canonical.dbusmenu) as a panel would.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "bus_service.h"

namespace orvane::testing {

class TrayHost {
 public:
  TrayHost();  // returns once the watcher's name is owned
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  struct Item {
    std::string service, path;
  };
  struct Entry {
    int id = 0;
    std::string label;
    bool separator = false;
  };
  std::vector<Item> items();
  // A text or object-path property of the item; empty on failure.
  std::string property(const Item& item, const char* name);
  std::vector<Entry> menu(const Item& item);
  // A click on the menu entry with that label; false when there is none.
  bool click(const Item& item, const std::string& label);

 private:
  GVariant* onCall(const char* sender, const char* method, GVariant* params);
  GVariant* onGet(const char* name);
  GDBusConnection* bus() const { return service_.bus(); }

  std::mutex mu_;
  std::vector<Item> items_;
  BusService service_;  // last: its thread ends before what it touches goes
};

}  // namespace orvane::testing
