// The window and its web view: how they are built, where the page may
// navigate, and the notice shown in the page's place while a page whose web
// process died is reloaded.
#include "shell/gtk_shell.h"

#include <malloc.h>
#include <time.h>

#include "page/page_files.h"

namespace orvane::shell {
namespace {

bool sameOrigin(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string_view origin(kOrigin);
  return u.substr(0, origin.size()) == origin && (u.size() == origin.size() || u[origin.size()] == '/');
}

long long monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void GtkShell::buildWindow() {
  g_set_application_name("Orvane");
  // The page is dark; a dark theme keeps the menu bar readable above it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  gtk_window_set_default_icon_name("orvane");

  window_ = gtk_application_window_new(app_);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, settings_.title.c_str());
  gtk_window_set_default_size(win, settings_.width, settings_.height);
  GdkGeometry hints{};
  hints.min_width = settings_.minWidth;
  hints.min_height = settings_.minHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);

  GdkRGBA background{settings_.background.r / 255.0, settings_.background.g / 255.0, settings_.background.b / 255.0,
                     settings_.background.a / 255.0};
  {
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* colour = gdk_rgba_to_string(&background);
    std::string rule = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(win, accel);

  // Requests to the app's scheme: call endpoint first, then the page files.
  app::LocalHandler handler = page::servePageFile;
  if (settings_.middleware) handler = settings_.middleware(handler);
  SchemeServer::Answered answered;
  if (settings_.probe) {
    answered = [](const std::string& method, const std::string& path, int status) {
      log::line("probe: request " + method + " " + path + " " + std::to_string(status));
    };
  }
  server_ = SchemeServer::create(kOrigin, std::move(handler), pool_, queue_, std::move(answered), &slowPool_,
                                 settings_.waitsLong);

  // Nothing of the page needs to persist: no website data on disk.
  webContext_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(webContext_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(webContext_, kScheme, onSchemeRequest, this, nullptr);

  bridgeHooks_.openURL = [this](const std::string& url) { openExternal(url); };
  if (settings_.probe) {
    bridgeHooks_.delivered = [](const std::string& name, int listeners, const std::string& json) {
      log::line("probe: event " + name + " listeners=" + std::to_string(listeners) + " data=" + json);
    };
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  installBridge(content, kOriginPattern, &bridgeHooks_);

  WebKitSettings* webSettings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(webSettings, FALSE);
  webkit_settings_set_enable_developer_extras(webSettings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(webSettings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(webSettings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page plays no media, draws no 3D and never navigates back: nothing of
  // these needs to be set up or kept.
  webkit_settings_set_enable_webgl(webSettings, FALSE);
  webkit_settings_set_enable_webaudio(webSettings, FALSE);
  webkit_settings_set_enable_media(webSettings, FALSE);
  webkit_settings_set_enable_mediasource(webSettings, FALSE);
  webkit_settings_set_enable_encrypted_media(webSettings, FALSE);
  webkit_settings_set_enable_page_cache(webSettings, FALSE);
  webkit_settings_set_enable_html5_database(webSettings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext_, "user-content-manager",
                                       content, "settings", webSettings, nullptr));
  g_object_unref(content);
  g_object_unref(webSettings);
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);

  notice_ = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(notice_), TRUE);
  gtk_label_set_justify(GTK_LABEL(notice_), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(notice_), 48);
  stack_ = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(stack_), GTK_WIDGET(view_), "page");
  gtk_stack_add_named(GTK_STACK(stack_), notice_, "notice");

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), buildMenuBar(accel), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), stack_, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  g_object_unref(accel);

  webkit_web_view_load_uri(view_, kHome);
  gtk_widget_show_all(window_);
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), "page");
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && sameOrigin(uri)) return FALSE;
  // The web view stays on the app's own page and opens no windows; a web
  // link that the user followed goes to the browser instead.
  if (webkit_navigation_action_is_user_gesture(action) && uri != nullptr) static_cast<GtkShell*>(self)->openExternal(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A web process that dies at every start would otherwise be reloaded in a
// tight loop: each reload waits longer, and the user is told what happens.
void GtkShell::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->ending_ || shell->reloadSource_ != 0) return;
  auto next = shell->backoff_.crashed(ReloadBackoff::Clock::now());
  const auto ms = next.wait.count();
  log::line(std::string(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "web process exceeded its memory limit"
                                                                           : "web process ended unexpectedly") +
            "; reloading in " + std::to_string(ms) + " ms" + (next.notice ? " (notice shown)" : ""));
  const std::string when = std::to_string((ms + 999) / 1000) + " 秒";
  if (next.notice) {
    shell->showNotice("页面已连续 " + std::to_string(next.failuresInARow) + " 次意外退出，" + when +
                      "后自动再试。\n\n出租不受影响，仍在后台运行。\n可以试试：关闭占用内存多的程序；"
                      "从菜单退出 Orvane 后重新打开；仍不行就重启电脑。");
  } else {
    shell->showNotice("页面意外退出，" + when + "后重新加载…");
  }
  shell->reloadSource_ = g_timeout_add(static_cast<guint>(ms), onReloadDue, shell);
}

gboolean GtkShell::onReloadDue(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->reloadSource_ = 0;
  if (!shell->ending_ && shell->view_ != nullptr) webkit_web_view_load_uri(shell->view_, kHome);
  return G_SOURCE_REMOVE;
}

void GtkShell::showNotice(const std::string& text) {
  if (stack_ == nullptr) return;
  gtk_label_set_text(GTK_LABEL(notice_), text.c_str());
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), "notice");
}

void GtkShell::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (event == WEBKIT_LOAD_STARTED) shell->pageReady_ = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  // A load cut short by its web process's death also finishes: the notice stays.
  if (shell->reloadSource_ != 0) return;
  shell->backoff_.loaded(ReloadBackoff::Clock::now());
  if (shell->stack_ != nullptr) gtk_stack_set_visible_child_name(GTK_STACK(shell->stack_), "page");
  if (shell->settings_.probe) log::line("probe: page loaded monotonic_ms=" + std::to_string(monotonicMs()));
  // The page's script runs at the end of its body, so it has subscribed by now.
  shell->pageReady_ = true;
  // Start-up's garbage (page parsing on this side, TLS set-up) goes now.
  g_timeout_add_seconds(2, +[](gpointer) -> gboolean {
    malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
  if (!shell->settings_.probeScript.empty() && !shell->probeScriptRan_) {
    shell->probeScriptRan_ = true;
    webkit_web_view_evaluate_javascript(view, shell->settings_.probeScript.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  auto held = std::move(shell->heldEvents_);
  shell->heldEvents_.clear();
  for (const auto& [name, json] : held) deliverEvent(view, name, json);
}

}  // namespace orvane::shell
