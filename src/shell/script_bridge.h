// The page's bridge to the shell: `window.orvaneBridge` with
//   on(eventName, callback)  callback gets the event's data as a parsed value
//   openURL(url)             asks the shell to open a web address in the browser
// injected as a user script before the page's own scripts run.
#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

namespace orvane::shell {

struct BridgeHooks {
  // A page asked to open `url`; the text is untrusted.
  std::function<void(const std::string& url)> openURL;
  // Set by test harnesses only: an event reached `listeners` callbacks in the page.
  std::function<void(const std::string& name, int listeners, const std::string& json)> delivered;
};

// Adds the bridge script (top frame of pages under `originPattern`, e.g.
// "orvane://app/*") and its message handlers to `manager`. `hooks` must outlive
// the manager's signal connections; `hooks->delivered` must be set by then if
// it is wanted. Main thread.
void installBridge(WebKitUserContentManager* manager, const char* originPattern, BridgeHooks* hooks);

// Hands event `name` with its JSON data to the page's subscribers. Calls made
// in order are delivered in order. Main thread.
void deliverEvent(WebKitWebView* view, const std::string& name, const std::string& json);

}  // namespace orvane::shell
