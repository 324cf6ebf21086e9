/*
 * Serves one D-Bus object from a thread with its own main context, so calls are answered while the
 * test's thread is busy or blocked. The constructor starts that thread and waits on a promise for
 * the outcome of connecting, registering and claiming the name. GDBus hands the object's address
 * back to the static callbacks, which pass the work to call_ and get_. The destructor ends the
 * loop and joins the thread before it releases what the thread was using.
 */
#include "bus_service.h"

#include <future>
#include <stdexcept>
#include <utility>

namespace orvane::testing {

BusService::BusService(const std::string& name, const std::string& path, const char* xml, OnCall call, OnGet get)
    : call_(std::move(call)), get_(std::move(get)) {
  std::promise<bool> owned;
  auto ownedFuture = owned.get_future();
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this, &owned, name, path, xml] {
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration, so this has to come first.
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A private connection is opened instead of the shared one from g_bus_get_sync, so that the
    // destructor can close it without affecting other users.
    bus_ = address == nullptr ? nullptr
                              : g_dbus_connection_new_for_address_sync(
                                    address,
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, nullptr, nullptr);
    g_free(address);
    if (bus_ == nullptr) {
      owned.set_value(false);
      g_main_context_pop_thread_default(context_);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {onCall, onGet, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name can
    // already call it.
    g_dbus_connection_register_object(bus_, path.c_str(), info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    guint result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    // Only 1 means that the name is now owned. A failed request leaves the result at 0 and counts
    // as a refusal.
    owned.set_value(result == 1);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  if (!ownedFuture.get()) {
    g_main_loop_quit(loop_);
    thread_.join();
    throw std::runtime_error("cannot own " + name);
  }
}

BusService::~BusService() {
  // The quit runs as a source inside the loop, so it is not lost if the loop has not started yet.
  g_main_context_invoke(
      context_, +[](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  if (bus_ != nullptr) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void BusService::onCall(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  g_dbus_method_invocation_return_value(invocation, static_cast<BusService*>(self)->call_(sender, method, params));
}

GVariant* BusService::onGet(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                            gpointer self) {
  auto* service = static_cast<BusService*>(self);
  return service->get_ ? service->get_(name) : nullptr;
}

}  // namespace orvane::testing
