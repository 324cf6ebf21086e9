/*
 * Answers the notification interface from a single handler and logs every Notify it gets. service_
 * passes calls to onCall, which builds the reply, and notices() gives the test a copy of the log.
 * Both take mu_, because calls come in on the service's thread while the test reads on its own.
 */
#include "notification_host.h"

namespace orvane::testing {
namespace {

constexpr const char* kServerXml = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

}  // namespace

NotificationHost::NotificationHost()
    : service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kServerXml,
               [this](const char*, const char* method, GVariant* params) { return onCall(method, params); }) {}

GVariant* NotificationHost::onCall(const char* method, GVariant* params) {
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    const char* caps[] = {"body", "actions", nullptr};
    return g_variant_new("(^as)", caps);
  }
  if (g_strcmp0(method, "GetServerInformation") == 0) return g_variant_new("(ssss)", "stand-in", "test", "1", "1.2");
  // CloseNotification ends here too, so closing a notice leaves its entry in the log.
  if (g_strcmp0(method, "Notify") != 0) return nullptr;
  Notice n;
  const char* summary = nullptr;
  const char* body = nullptr;
  // The & formats lend pointers into params instead of copying, so summary and body are copied
  // into the notice below. A null target skips that argument.
  g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", nullptr, &n.replaces, nullptr, &summary, &body, nullptr, nullptr,
                nullptr);
  n.summary = summary;
  n.body = body;
  std::lock_guard lock(mu_);
  // A notice that replaces another keeps its number, as servers do.
  n.id = n.replaces != 0 ? n.replaces : static_cast<std::uint32_t>(notices_.size() + 1);
  // Replaced notices stay in the list, which is a history and not what is on screen. A new notice
  // gets 1, its replacement 1 again, and the next new one 3, as two entries are already there.
  notices_.push_back(n);
  return g_variant_new("(u)", n.id);
}

std::vector<NotificationHost::Notice> NotificationHost::notices() {
  std::lock_guard lock(mu_);
  return notices_;
}

}  // namespace orvane::testing
