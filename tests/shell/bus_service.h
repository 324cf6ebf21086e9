// One object of a stand-in desktop service on the private session bus: it
// owns a well-known name and answers on a thread of its own until destroyed.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>

namespace orvane::testing {

class BusService {
 public:
  // A method call: the reply's value (null: no value). On the service's thread.
  using OnCall = std::function<GVariant*(const char* sender, const char* method, GVariant* params)>;
  // A property's value. On the service's thread.
  using OnGet = std::function<GVariant*(const char* name)>;

  // Returns once `name` is owned, with `xml`'s first interface served at
  // `path`; throws std::runtime_error when it cannot be.
  BusService(const std::string& name, const std::string& path, const char* xml, OnCall call, OnGet get = nullptr);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  GDBusConnection* bus() const { return bus_; }

 private:
  static void onCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGet(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                         gpointer self);

  OnCall call_;
  OnGet get_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
};

}  // namespace orvane::testing
