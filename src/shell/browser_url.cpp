/*
 * Checks a link by parsing it, then gives the desktop the address rebuilt from the parsed parts
 * rather than the caller's text. The deferred variant moves the same check and launch to the main
 * loop.
 */
#include "shell/browser_url.h"

#include <gio/gio.h>

#include "common/log.h"

namespace orvane::shell {

std::optional<std::string> browserUrl(std::string_view url) {
  // g_uri_parse reads a C string and would stop at an embedded NUL, judging only the part before
  // it.
  if (url.empty() || url.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(url);
  // The encoded flag keeps percent escapes as they are, so "%2F" in a path does not turn into a
  // separator.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::optional<std::string> result;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool web = scheme != nullptr &&
             (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
  if (web && host != nullptr && host[0] != '\0') {
    char* normal = g_uri_to_string(uri);
    result = normal;
    g_free(normal);
  }
  g_uri_unref(uri);
  return result;
}

bool openInBrowser(std::string_view url) {
  auto target = browserUrl(url);
  if (!target) {
    // The address itself may carry a one-time sign-in; it is not logged.
    log::line("open url: refused a link that is not http or https");
    return false;
  }
  GError* error = nullptr;
  bool ok = g_app_info_launch_default_for_uri(target->c_str(), nullptr, &error);
  if (!ok) {
    std::string why = error != nullptr ? error->message : "failed";
    // Keep a one-time link out of the log even when the error quotes it.
    for (auto at = why.find(*target); at != std::string::npos; at = why.find(*target)) why.replace(at, target->size(), "<link>");
    log::line("open url: " + why);
    g_clear_error(&error);
  }
  return ok;
}

void openInBrowserLater(std::string url) {
  // The idle source owns this copy: the callback runs once, and the destroy function then frees
  // the string.
  auto* owned = new std::string(std::move(url));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) {
        openInBrowser(*static_cast<std::string*>(p));
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer p) { delete static_cast<std::string*>(p); });
}

}  // namespace orvane::shell
