#include "tray_host.h"

#include <future>
#include <stdexcept>

namespace orvane::testing {
namespace {

constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

}  // namespace

TrayHost::TrayHost() {
  std::promise<bool> owned;
  auto ownedFuture = owned.get_future();
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this, &owned] {
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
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
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {onCall, onGet, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    owned.set_value(result == 1);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  if (!ownedFuture.get()) {
    g_main_loop_quit(loop_);
    thread_.join();
    throw std::runtime_error("cannot own org.kde.StatusNotifierWatcher");
  }
}

TrayHost::~TrayHost() {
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

void TrayHost::onCall(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    // Items name either their object path (on the caller's connection) or a
    // bus name (at the usual path).
    Item item = arg[0] == '/' ? Item{sender, arg} : Item{arg, "/StatusNotifierItem"};
    {
      std::lock_guard lock(host->mu_);
      host->items_.push_back(item);
    }
    std::string id = item.service + item.path;
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", id.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayHost::onGet(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                          gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard lock(host->mu_);
  for (const auto& i : host->items_) g_variant_builder_add(&b, "s", (i.service + i.path).c_str());
  return g_variant_builder_end(&b);
}

std::vector<TrayHost::Item> TrayHost::items() {
  std::lock_guard lock(mu_);
  return items_;
}

std::string TrayHost::property(const Item& item, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus_, item.service.c_str(), item.path.c_str(),
                                                "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::vector<TrayHost::Entry> TrayHost::menu(const Item& item) {
  std::vector<Entry> entries;
  std::string path = property(item, "Menu");
  if (path.empty()) return entries;
  const char* none[] = {nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (reply == nullptr) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Entry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    const char* type = nullptr;
    e.separator = g_variant_lookup(props, "type", "&s", &type) && g_strcmp0(type, "separator") == 0;
    bool visible = true;
    gboolean v = TRUE;
    if (g_variant_lookup(props, "visible", "b", &v)) visible = v;
    if (visible) entries.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

bool TrayHost::click(const Item& item, const std::string& label) {
  std::string path = property(item, "Menu");
  for (const auto& e : menu(item)) {
    if (e.label != label) continue;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, item.service.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

}  // namespace orvane::testing
