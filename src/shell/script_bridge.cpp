/*
 * Joins the page and the shell in both directions. Towards the page, an event's name and JSON text
 * go as function arguments to an injected script, which parses the JSON once and calls the
 * callbacks registered under that name. Towards the shell, the script posts string messages, which
 * arrive as signals on the content manager and are passed to the hooks. With a delivery hook set,
 * the script also reports each event back after its callbacks have run.
 */
#include "shell/script_bridge.h"

#include <jsc/jsc.h>

namespace orvane::shell {
namespace {

// Kept in one place so the page sees the same bridge however it is loaded.
// `__orvaneEmit` is how the shell hands over events; it is not for the page.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (window.orvaneBridge) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const listeners = new Map();
  const probe = __PROBE__;
  const bridge = Object.freeze({
    on(name, callback) {
      if (typeof callback !== 'function') return () => {};
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, []);
      listeners.get(key).push(callback);
      return () => {
        const list = listeners.get(key) || [];
        const at = list.indexOf(callback);
        if (at >= 0) list.splice(at, 1);
      };
    },
    openURL(url) {
      handlers.orvaneOpenURL.postMessage(String(url));
    },
  });
  Object.defineProperty(window, 'orvaneBridge', { value: bridge });
  Object.defineProperty(window, '__orvaneEmit', {
    value: (name, json) => {
      let data;
      try { data = JSON.parse(json); } catch (e) { return; }
      const list = (listeners.get(name) || []).slice();
      for (const callback of list) {
        try { callback(data); } catch (e) { console.error(e); }
      }
      if (probe) handlers.orvaneProbe.postMessage(JSON.stringify({ name, listeners: list.length, data: json }));
    },
  });
})();)JS";

// Fills in the script's single placeholder, whose length is the 9, with a JavaScript literal. With
// "false" the page never posts a delivery report, which matters because that handler is then not
// registered.
std::string bridgeSource(bool probe) {
  std::string source = kBridgeScript;
  auto at = source.find("__PROBE__");
  source.replace(at, 9, probe ? "true" : "false");
  return source;
}

// Gives an empty string for anything but a JavaScript string, so callers can't tell an empty
// message from one of the wrong type.
std::string messageText(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return {};
  char* text = jsc_value_to_string(value);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

void onOpenURL(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* hooks = static_cast<BridgeHooks*>(data);
  if (hooks->openURL) hooks->openURL(messageText(result));
}

// Unpacks a report such as {"name":"n","listeners":2,"data":"{\"a\":1}"}. The data field is itself
// a string, so the hook receives the event's JSON text as it was delivered, not a parsed object.
// The listener count includes callbacks that threw.
void onProbe(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* hooks = static_cast<BridgeHooks*>(data);
  if (!hooks->delivered) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  JSCContext* js = jsc_value_get_context(value);
  std::string text = messageText(result);
  JSCValue* parsed = jsc_value_new_from_json(js, text.c_str());
  // A message that isn't a JSON object is dropped; a parsed value of another kind still has to be
  // released.
  if (parsed == nullptr || !jsc_value_is_object(parsed)) {
    if (parsed != nullptr) g_object_unref(parsed);
    return;
  }
  auto prop = [&](const char* key) { return jsc_value_object_get_property(parsed, key); };
  // Each property read returns a new reference, released below along with the parsed object.
  JSCValue* name = prop("name");
  JSCValue* count = prop("listeners");
  JSCValue* json = prop("data");
  char* nameText = jsc_value_to_string(name);
  char* jsonText = jsc_value_to_string(json);
  hooks->delivered(nameText, jsc_value_to_int32(count), jsonText);
  g_free(nameText);
  g_free(jsonText);
  g_object_unref(name);
  g_object_unref(count);
  g_object_unref(json);
  g_object_unref(parsed);
}

}  // namespace

void installBridge(WebKitUserContentManager* manager, const char* originPattern, BridgeHooks* hooks) {
  // Decided once, for both the script text and the handler registration below, so the two always
  // agree. A hook set later has no effect.
  bool probe = static_cast<bool>(hooks->delivered);
  std::string source = bridgeSource(probe);
  // WebKit expects a null-terminated list of patterns.
  const char* allow[] = {originPattern, nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager holds its own reference to the script by now.
  webkit_user_script_unref(script);

  // The signal is connected before the handler is registered, so no message can arrive with nobody
  // listening.
  g_signal_connect(manager, "script-message-received::orvaneOpenURL", G_CALLBACK(onOpenURL), hooks);
  webkit_user_content_manager_register_script_message_handler(manager, "orvaneOpenURL");
  if (probe) {
    g_signal_connect(manager, "script-message-received::orvaneProbe", G_CALLBACK(onProbe), hooks);
    webkit_user_content_manager_register_script_message_handler(manager, "orvaneProbe");
  }
}

void deliverEvent(WebKitWebView* view, const std::string& name, const std::string& json) {
  // Passed as arguments, never spliced into script text.
  auto utf8 = [](const std::string& s) {
    // GVariant strings must be valid UTF-8, so invalid bytes are replaced before the text is
    // inserted.
    char* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    std::string out = valid;
    g_free(valid);
    return out;
  };
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "name", "s", utf8(name).c_str());
  g_variant_dict_insert(&args, "json", "s", utf8(json).c_str());
  // A page without the bridge ignores the event, thanks to the typeof test. No completion callback
  // is given, so the shell doesn't learn whether the script ran; the call consumes the floating
  // argument dictionary.
  webkit_web_view_call_async_javascript_function(
      view, "if (typeof window.__orvaneEmit === 'function') window.__orvaneEmit(name, json);", -1,
      g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace orvane::shell
