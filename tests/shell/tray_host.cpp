/*
 * Plays both sides of a tray: onCall and onGet serve the watcher's interface to items, while
 * property, menu and click call out to a registered item over the same bus connection. A test
 * takes an Item from items() and passes it to those three, which block until the reply or a
 * five-second timeout. mu_ guards items_, which the service fills and the test reads.
 */
#include "tray_host.h"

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

TrayHost::TrayHost()
    : service_(
          "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
          [this](const char* sender, const char* method, GVariant* params) { return onCall(sender, method, params); },
          [this](const char* name) { return onGet(name); }) {}

GVariant* TrayHost::onCall(const char* sender, const char* method, GVariant* params) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* arg = nullptr;
    // With the argument /a/b from caller :1.5 the item becomes service :1.5 and path /a/b; with
    // org.x it becomes service org.x at the usual path.
    g_variant_get(params, "(&s)", &arg);
    // Items name either their object path (on the caller's connection) or a
    // bus name (at the usual path).
    Item item = arg[0] == '/' ? Item{sender, arg} : Item{arg, "/StatusNotifierItem"};
    {
      std::lock_guard lock(mu_);
      items_.push_back(item);
    }
    // Service and path joined, such as :1.5/StatusNotifierItem, the same form onGet lists. The
    // signal goes out after the item is stored, so a listener that then reads the property finds
    // it.
    std::string id = item.service + item.path;
    g_dbus_connection_emit_signal(bus(), nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", id.c_str()), nullptr);
  }
  return nullptr;
}

GVariant* TrayHost::onGet(const char* name) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The one declared property left is the list of items, so it needs no test of the name.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard lock(mu_);
  for (const auto& i : items_) g_variant_builder_add(&b, "s", (i.service + i.path).c_str());
  return g_variant_builder_end(&b);
}

std::vector<TrayHost::Item> TrayHost::items() {
  std::lock_guard lock(mu_);
  return items_;
}

std::string TrayHost::property(const Item& item, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus(), item.service.c_str(), item.path.c_str(),
                                                "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return "";
  GVariant* value = nullptr;
  // Unpacking v hands over a new reference, which is released below along with the reply.
  g_variant_get(reply, "(v)", &value);
  std::string out;
  // g_variant_get_string accepts only string-like types; a value of another type, such as a
  // boolean, gives an empty result.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// Lists the visible top-level entries in menu order. An item without a readable Menu path and a
// failed call both give an empty list.
std::vector<TrayHost::Entry> TrayHost::menu(const Item& item) {
  std::vector<Entry> entries;
  std::string path = property(item, "Menu");
  if (path.empty()) return entries;
  const char* none[] = {nullptr};
  // Parent 0 is the root, depth -1 asks for the whole tree, and the empty name list asks for all
  // properties. The reply holds a revision and then the root's layout: id, properties, children.
  GVariant* reply = g_dbus_connection_call_sync(
      bus(), item.service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (reply == nullptr) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child comes wrapped in a variant and must be unwrapped before its id and properties can
    // be read.
    GVariant* child = g_variant_get_variant(boxed);
    Entry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    const char* type = nullptr;
    e.separator = g_variant_lookup(props, "type", "&s", &type) && g_strcmp0(type, "separator") == 0;
    // An entry without this property counts as visible. The lookup writes a gboolean, which is
    // wider than bool, hence the separate variable.
    bool visible = true;
    gboolean v = TRUE;
    if (g_variant_lookup(props, "visible", "b", &v)) visible = v;
    if (visible) entries.push_back(e);
    // The label was borrowed from props, so it had to be copied into the entry before this.
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// Reads the menu afresh so that the id is current, and clicks the first entry whose label matches
// exactly. Hidden entries and those in submenus are not found, as menu() leaves them out. A failed
// call also gives false.
bool TrayHost::click(const Item& item, const std::string& label) {
  std::string path = property(item, "Menu");
  for (const auto& e : menu(item)) {
    if (e.label != label) continue;
    GVariant* reply = g_dbus_connection_call_sync(
        bus(), item.service.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

}  // namespace orvane::testing
